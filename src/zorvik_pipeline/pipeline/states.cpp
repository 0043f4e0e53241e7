// zorvik_pipeline.pipeline.states: the preset state types.
#include "../../runtime/function.hpp"
#include "../module_table.hpp"

namespace zp {

namespace {

const char* const kRAGStateDoc =
    "A TypedDict representing the state of a Retrieval-Augmented Generation (RAG) pipeline.\n\n"
    "Attributes:\n"
    "    user_query (str): The original query from the user.\n"
    "    queries (list[str]): The queries generated for retrieval.\n"
    "    retrieval_params (dict[str, Any]): The parameters of the retrieval.\n"
    "    chunks (list[Any]): The chunks retrieved from the knowledge base.\n"
    "    history (list[Any]): The history of the conversation or interaction.\n"
    "    context (str): The context information used for generating responses.\n"
    "    response_synthesis_bundle (dict[str, Any]): The data used for synthesizing the final response.\n"
    "    response (str): The generated response to the user's query.\n"
    "    references (str | list[str]): The references or sources used in generating the response.\n"
    "    event_emitter (EventEmitter): The event emitter, for logging purposes.\n\n"
    "Example:\n"
    "    state: RAGState = {\n"
    "        \"user_query\": \"What is machine learning?\",\n"
    "        \"queries\": [\"machine learning definition\"],\n"
    "        \"retrieval_params\": {\"top_k\": 5},\n"
    "        \"chunks\": [],\n"
    "        \"history\": [],\n"
    "        \"context\": \"\",\n"
    "        \"response_synthesis_bundle\": {},\n"
    "        \"response\": \"\",\n"
    "        \"references\": [],\n"
    "        \"event_emitter\": EventEmitter(),\n"
    "    }";

const char* const kRAGStateModelDoc =
    "A Pydantic BaseModel representing the state of a Retrieval-Augmented Generation (RAG) pipeline.\n\n"
    "Attributes:\n"
    "    user_query (str): The original query from the user. Required.\n"
    "    queries (list[str]): The queries generated for retrieval. Defaults to an empty list.\n"
    "    retrieval_params (dict[str, Any]): The parameters of the retrieval. Defaults to an empty dict.\n"
    "    chunks (list[Any]): The chunks retrieved from the knowledge base. Defaults to an empty list.\n"
    "    history (list[Any]): The history of the conversation or interaction. Defaults to an empty list.\n"
    "    context (str): The context information used for generating responses. Defaults to \"\".\n"
    "    response_synthesis_bundle (dict[str, Any]): The data used for synthesizing the final response.\n"
    "        Defaults to an empty dict.\n"
    "    response (str): The generated response to the user's query. Defaults to \"\".\n"
    "    references (str | list[str]): The references or sources used in generating the response.\n"
    "        Defaults to an empty list.\n"
    "    event_emitter (EventEmitter | None): The event emitter, for logging purposes. Defaults to None.\n\n"
    "Example:\n"
    "    state = RAGStateModel(user_query=\"What is machine learning?\", retrieval_params={\"top_k\": 5})";

// JSON form of an event emitter: its text form, or null when it is false.
#define ENCODE_EVENT_EMITTER_PARAMS(P, D, V) P(v)
// Argument struct for the encoder, with the one parameter v.
ZR_PARAMS(EncodeEventEmitterParams, ENCODE_EVENT_EMITTER_PARAMS);

// A truthy emitter becomes str(emitter); a falsy one, None included, becomes None, which JSON
// writes as null.
py::object encode_event_emitter(EncodeEventEmitterParams a) {
    if (zr::truthy(a.v)) return py::str(a.v);
    return py::none();
}

}  // namespace

// Fills module m with re-exported typing and pydantic names, the RAGState TypedDict and the
// RAGStateModel class. The emitter and pydantic imports happen here, so a missing package fails
// when the module runs.
void exec_pipeline_states(py::module_ m) {
    py::module_ typing = py::module_::import("typing");
    py::object any = typing.attr("Any");
    py::object typed_dict = typing.attr("TypedDict");
    py::object event_emitter = zr::import_attr("zorvik_core.event.event_emitter", "EventEmitter");
    py::object base_model = zr::import_attr("pydantic", "BaseModel");
    py::object field = zr::import_attr("pydantic", "Field");
    // The imported names are set on the module as a Python module's imports would be, so they can
    // be imported from it.
    m.attr("Any") = any;
    m.attr("TypedDict") = typed_dict;
    m.attr("EventEmitter") = event_emitter;
    m.attr("BaseModel") = base_model;
    m.attr("Field") = field;

    py::module_ builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object list_t = builtins.attr("list");
    py::object dict_t = builtins.attr("dict");
    // Subscripts a generic as Python does, so item(list, str) is list[str].
    auto item = [](py::handle generic, py::handle arg) {
        return zr::steal(PyObject_GetItem(generic.ptr(), arg.ptr()));
    };
    py::object list_str = item(list_t, str_t);
    py::object list_any = item(list_t, any);
    // A tuple subscript gives two type arguments, the same as writing dict[str, Any].
    py::object dict_str_any = item(dict_t, py::make_tuple(str_t, any));
    // The | operator on types (PyNumber_Or) builds the union str | list[str].
    py::object references_t = zr::steal(PyNumber_Or(str_t.ptr(), list_str.ptr()));

    // One table feeds both classes, so RAGState and RAGStateModel declare the same keys with the
    // same types, in this order.
    const std::pair<const char*, py::object> keys[] = {
        {"user_query", str_t},
        {"queries", list_str},
        {"retrieval_params", dict_str_any},
        {"chunks", list_any},
        {"history", list_any},
        {"context", str_t},
        {"response_synthesis_bundle", dict_str_any},
        {"response", str_t},
        {"references", references_t},
        {"event_emitter", event_emitter},
    };

    py::dict fields;
    for (auto& k : keys) fields[k.first] = k.second;
    // Functional TypedDict form, TypedDict("RAGState", fields); the keys come in the table's
    // order.
    py::object rag_state = typed_dict(py::str("RAGState"), fields);
    // Gives the class this module as its home rather than the module of the code that created it.
    rag_state.attr("__module__") = m.attr("__name__");
    rag_state.attr("__doc__") = py::str(kRAGStateDoc);
    m.attr("RAGState") = rag_state;

    // The validating model form, field by field with its default.
    zr::ClassBuilder cb(m, "RAGStateModel");
    cb.doc(kRAGStateModelDoc);
    // A copy of the table, so the event_emitter entry can be replaced for the model without
    // touching RAGState.
    py::dict annotations;
    for (auto& k : keys) annotations[k.first] = k.second;
    // An emitter is written to JSON as its text form or null, by a serializer
    // of this field used only for JSON (a Python dump keeps the object); the
    // schema says so, as pydantic cannot derive one for the class.
    py::object optional_emitter = zr::steal(PyNumber_Or(event_emitter.ptr(), Py_None));
    // Wraps the C++ encoder as a Python function named under this module, for pydantic to call.
    py::object emitter_encoder = zr::make_function(py::str(m.attr("__name__")).cast<std::string>(),
                                                   "RAGStateModel._encode_event_emitter", encode_event_emitter);
    // when_used="json" limits the serializer to JSON output, and return_type Any stops pydantic
    // from checking what it returns.
    py::object emitter_serializer = zr::import_attr("pydantic", "PlainSerializer")(
        emitter_encoder, **py::dict(py::arg("return_type") = any, py::arg("when_used") = "json"));
    py::list emitter_json;
    emitter_json.append(py::dict(py::arg("type") = "string"));
    emitter_json.append(py::dict(py::arg("type") = "null"));
    // Declares the field's JSON schema as {"anyOf": [{"type": "string"}, {"type": "null"}]},
    // matching what the encoder writes.
    py::object emitter_schema =
        zr::import_attr("pydantic", "WithJsonSchema")(py::dict(py::arg("anyOf") = emitter_json));
    // Annotated[EventEmitter | None, serializer, schema] carries both markers on the one field.
    annotations["event_emitter"] = zr::steal(PyObject_GetItem(
        typing.attr("Annotated").ptr(), py::make_tuple(optional_emitter, emitter_serializer, emitter_schema).ptr()));
    // The annotations are set before the Field defaults, so the class body the builder makes holds
    // both when pydantic reads it.
    cb.attr("__annotations__", annotations);
    // Field(default=..., description=...), for defaults that are immutable.
    auto with_default = [&](const char* desc, py::object dflt) {
        return field(**py::dict(py::arg("default") = dflt, py::arg("description") = desc));
    };
    // Field(default_factory=...): each instance gets its own new list or dict instead of one
    // shared mutable default.
    auto with_factory = [&](const char* desc, py::object factory) {
        return field(**py::dict(py::arg("default_factory") = factory, py::arg("description") = desc));
    };
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    // Ellipsis as the default marks user_query required: a model built without it fails
    // validation.
    cb.attr("user_query", field(ellipsis, **py::dict(py::arg("description") = "The original query from the user")));
    cb.attr("queries", with_factory("A list of queries generated for retrieval", list_t));
    cb.attr("retrieval_params", with_factory("Parameters used for the retrieval process", dict_t));
    cb.attr("chunks", with_factory("A list of chunks retrieved from the knowledge base", list_t));
    cb.attr("history", with_factory("The history of the conversation or interaction", list_t));
    cb.attr("context", with_default("The context information used for generating responses", py::str("")));
    cb.attr("response_synthesis_bundle",
            with_factory("Data used for synthesizing the final response. Defaults to empty dict.", dict_t));
    cb.attr("response", with_default("The generated response to the user's query", py::str("")));
    cb.attr("references",
            with_factory("References or sources used in generating the response. Defaults to empty list.", list_t));
    cb.attr("event_emitter", with_default("An event emitter instance for logging purposes", py::none()));

    // The namespace of a nested Config class, laid out as a class body would be;
    // arbitrary_types_allowed lets pydantic accept EventEmitter, which is no pydantic type.
    py::dict config_ns;
    config_ns["__module__"] = m.attr("__name__");
    config_ns["__qualname__"] = py::str("RAGStateModel.Config");
    config_ns["__doc__"] = py::str("Pydantic configuration.");
    config_ns["arbitrary_types_allowed"] = py::bool_(true);
    // type("Config", (), namespace) builds the class the way a class statement would.
    cb.attr("Config", builtins.attr("type")(py::str("Config"), py::tuple(), config_ns));

    // Class-based configuration is what this model declares; pydantic marks
    // it deprecated, which is no concern of our users at import time.
    py::module_ warnings = py::module_::import("warnings");
    // The warnings context is entered and left by hand, so the filter below is undone on both the
    // normal path and the error path.
    py::object catcher = warnings.attr("catch_warnings")();
    catcher.attr("__enter__")();
    try {
        // The ignore filter lasts only inside the context; creating the class is where pydantic
        // emits its deprecation warning.
        warnings.attr("simplefilter")("ignore", builtins.attr("DeprecationWarning"));
        // Builds the class with BaseModel's own metaclass and BaseModel as its only base, so
        // pydantic processes it as a model definition.
        m.attr("RAGStateModel") = cb.build(py::type::of(base_model), py::make_tuple(base_model));
    } catch (...) {
        // Leaves the warnings context without exception details, then rethrows the original C++
        // exception.
        catcher.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    // Normal exit: restores the filters that were in place before.
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace zp
