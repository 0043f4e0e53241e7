"""Handles the overall orchestration of the RAG pipelines."""
