"""Modules concerning the pipeline orchestration of Gen AI applications."""

from zorvik_pipeline.pipeline.pipeline import Pipeline as Pipeline
from zorvik_pipeline.pipeline.states import RAGState as RAGState

__all__ = ['Pipeline', 'RAGState']
