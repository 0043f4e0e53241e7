"""Utility helpers: retry configuration, logging and optional-package checks."""
