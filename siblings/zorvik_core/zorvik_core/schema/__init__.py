"""Component base class and its run profile."""

from zorvik_core.schema.component import ArgUsages, Component, MethodSignature, ParameterInfo, RunProfile

__all__ = ["ArgUsages", "Component", "MethodSignature", "ParameterInfo", "RunProfile"]
