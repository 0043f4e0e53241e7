"""Utility modules of the pipeline library."""
