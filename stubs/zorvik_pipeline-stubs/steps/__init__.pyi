from zorvik_pipeline.steps.component_step import ComponentStep as ComponentStep
from zorvik_pipeline.steps.conditional_step import ConditionalStep as ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep as GuardStep
from zorvik_pipeline.steps.log_step import LogStep as LogStep
from zorvik_pipeline.steps.map_reduce_step import MapReduceStep as MapReduceStep
from zorvik_pipeline.steps.no_op_step import NoOpStep as NoOpStep
from zorvik_pipeline.steps.parallel_step import ParallelStep as ParallelStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep as StateOperatorStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep as TerminatorStep

__all__ = ['ComponentStep', 'ConditionalStep', 'GuardStep', 'LogStep', 'MapReduceStep', 'NoOpStep', 'ParallelStep', 'StateOperatorStep', 'TerminatorStep']
