from zorvik_pipeline.steps._func import bundle as bundle, guard as guard, if_else as if_else, log as log, map_reduce as map_reduce, no_op as no_op, parallel as parallel, step as step, subgraph as subgraph, switch as switch, terminate as terminate, toggle as toggle, transform as transform
from zorvik_pipeline.steps.component_step import ComponentStep as ComponentStep
from zorvik_pipeline.steps.conditional_step import ConditionalStep as ConditionalStep
from zorvik_pipeline.steps.guard_step import GuardStep as GuardStep
from zorvik_pipeline.steps.log_step import LogStep as LogStep
from zorvik_pipeline.steps.map_reduce_step import MapReduceStep as MapReduceStep
from zorvik_pipeline.steps.no_op_step import NoOpStep as NoOpStep
from zorvik_pipeline.steps.parallel_step import ParallelStep as ParallelStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep as StateOperatorStep
from zorvik_pipeline.steps.subgraph_step import SubgraphStep as SubgraphStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep as TerminatorStep

__all__ = ['ComponentStep', 'ConditionalStep', 'GuardStep', 'LogStep', 'MapReduceStep', 'NoOpStep', 'ParallelStep', 'StateOperatorStep', 'SubgraphStep', 'TerminatorStep', 'bundle', 'guard', 'if_else', 'log', 'map_reduce', 'no_op', 'parallel', 'step', 'subgraph', 'switch', 'terminate', 'toggle', 'transform']
