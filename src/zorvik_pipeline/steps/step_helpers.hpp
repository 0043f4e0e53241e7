// Helpers the step modules share.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// Loads what the helpers need; called by every step module that uses them.
void init_step_helpers();

// Loads what the helpers need (init_step_helpers), then binds in `m` what
// every step module's signatures and annotations name: Any, RetryConfig,
// RunnableConfig, BaseModel and BasePipelineStep.
void import_step_names(py::module_ m);

// A model-object state becomes its model_dump(); anything else is returned.
py::object plain_state(py::object state);

// Refuses a non-mapping (a TypeError) as {**source} would refuse it.
void require_mapping(py::handle source);

// The run's event emitter: the "event_emitter" entry of `state` overlaid by
// `configurable` (the configuration's wins), without building the merged
// mapping; null when neither holds one. Like {**state, **configurable}, a
// non-mapping is a TypeError.
py::object overlaid_event_emitter(py::handle state, py::handle configurable);

// overlaid_event_emitter(state, config["configurable"]).
py::object run_event_emitter(py::handle state, py::handle config);

// The state update of a result: one key takes the whole result, several keys
// are paired with the result's items, stopping at the shorter.
py::object result_to_update(py::handle output_state, py::handle result);

// repr() of the input names the step would prepare without a configuration,
// or "<undetermined>" when they cannot be prepared.
py::object input_keys_text(py::handle step, py::handle state);

// BasePipelineStep.__init__(self, name, retry_config=..., error_handler=...),
// called through the base class as the step constructors do.
void init_step_base(py::handle self, py::handle name, py::handle retry_config, py::handle error_handler);

// HasInputsMixin.__init__(self, input_state_map, runtime_config_map, fixed_args).
void init_input_mapping(py::handle self, py::handle input_state_map, py::handle runtime_config_map,
                        py::handle fixed_args);

// The refusals of what a step can never run, made where the step is built so
// that the builders and a direct construction refuse alike: a TypeError
// "<class of step> <step_name!r>: <arg> <requirement>, not <type of value>."
[[noreturn]] void refuse_argument(py::handle step, py::handle step_name, const char* arg, const char* requirement,
                                  py::handle value);

// Refuses a `value` of argument `arg` that cannot be called.
void require_callable(py::handle step, py::handle step_name, const char* arg, py::handle value,
                      const char* requirement = "must be callable");

// Refuses a state key that cannot be one: an unhashable value.
void require_key(py::handle step, py::handle step_name, const char* arg, py::handle key,
                 const char* requirement = "must be a hashable state key");

// The output keys as a step keeps them (zr::as_key_list: a list as given, any
// other value as the one key of a new list), each refused when unhashable.
py::object output_key_list(py::handle step, py::handle step_name, py::handle output_state);

// Whether `obj` serves where a mapping is read: a dict, or an object with
// `items`.
bool is_mapping(py::handle obj);

// Refuses a list of state keys given as one text (it would be read as one key
// per character) or holding an unhashable key. Any other iterable serves.
void require_key_list(py::handle step, py::handle step_name, const char* arg, py::handle keys);

// What `component.run(...)` returned, refused (a TypeError naming the
// component's class) when it is no awaitable: awaiting it would fail without
// naming the component.
py::object awaitable_run(py::handle component, py::object result);

// The parameters every step with mapped inputs takes, in this order, after its
// own, in its constructor and in the builders that make it (before
// `error_handler` where there is one).
#define MAPPED_STEP_PARAMS(P, D, V) D(runtime_config_map, "None") D(fixed_args, "None") D(retry_config, "None")

// The base fields of a step with mapped inputs, from its constructor's
// arguments read by name: `self`, `name`, `retry_config`, and `error_handler`
// where the constructor takes one (without it the step has the default
// handler).
template <class Params>
void init_mapped_step_base(Params& a) {
    py::handle error_handler = py::none();
    if constexpr (requires { a.error_handler; }) error_handler = a.error_handler;
    init_step_base(a.self, a.name, a.retry_config, error_handler);
}

// The base fields, then the input mapping (with the MAPPED_STEP_PARAMS).
template <class Params>
void init_mapped_step(Params& a, py::handle input_state_map) {
    init_mapped_step_base(a);
    init_input_mapping(a.self, input_state_map, a.runtime_config_map, a.fixed_args);
}

// {key: key for key in keys}: each listed state key under its own name; None
// gives an empty mapping.
py::dict identity_map(py::handle keys);

// init_mapped_step for a step whose inputs are the state keys listed in its
// `input_states`, each under its own name. The keys are checked and the map
// built after the base initialisation, so keys that cannot serve fail after
// the base's warnings, as a failure of the mixin's part would.
template <class Params>
void init_listed_inputs_step(Params& a) {
    init_mapped_step_base(a);
    if (!a.input_states.is_none()) require_key_list(a.self, a.name, "input_states", a.input_states);
    py::dict input_state_map = identity_map(a.input_states);
    init_input_mapping(a.self, input_state_map, a.runtime_config_map, a.fixed_args);
}

// Refuses (a TypeError naming the step, the branch and the type given) a
// branch of `step`, named `step_name`, that is neither a step nor a list (of
// steps), nor None where `none_allowed`. `label` is the branch's route key or
// index.
void require_branch(py::handle step, py::handle step_name, py::handle label, py::handle branch, bool none_allowed);

// The failure record of a step that runs user code: "<label>: <type of `runs`>.
// Input keys: ... Error type: ... Original error: ...".
py::object user_code_error_context(py::handle step, py::handle exception, py::handle state, const char* label,
                                   py::handle runs);

}  // namespace zp
