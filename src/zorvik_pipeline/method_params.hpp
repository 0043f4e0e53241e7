// The parameter lists that several classes' methods share: a base's method
// and the overrides of the step kinds, each list written once.
#pragma once

#include "../runtime/function.hpp"

namespace zp {

// execute, execute_direct, _validate_mapped_inputs, _prepare_mapped_inputs...
#define STEP_RUN_PARAMS(P, D, V) P(self) P(state) P(config)
ZR_PARAMS(StepRunParams, STEP_RUN_PARAMS);

// _get_error_context
#define ERROR_CONTEXT_PARAMS(P, D, V) P(self) P(exception) P(state)
ZR_PARAMS(ErrorContextParams, ERROR_CONTEXT_PARAMS);

// add_to_graph, _add_entry_node_to_graph
#define ADD_TO_GRAPH_PARAMS(P, D, V) P(self) P(graph) P(previous_endpoints) D(retry_policy, "None")
ZR_PARAMS(AddToGraphParams, ADD_TO_GRAPH_PARAMS);

// _add_children_to_graph
#define ADD_CHILDREN_PARAMS(P, D, V) P(self) P(graph) P(previous_endpoints) P(retry_policy)
ZR_PARAMS(AddChildrenParams, ADD_CHILDREN_PARAMS);

// The input mixin's readers of the state (_get_state_inputs...) and of the
// configuration (_get_runtime_inputs).
#define STATE_PARAMS(P, D, V) P(self) P(state)
ZR_PARAMS(StateParams, STATE_PARAMS);
#define CONFIG_PARAMS(P, D, V) P(self) P(config)
ZR_PARAMS(ConfigParams, CONFIG_PARAMS);

}  // namespace zp
