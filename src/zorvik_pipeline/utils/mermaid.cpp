// zorvik_pipeline.utils.mermaid: the pieces every Mermaid diagram is built from.
#include "mermaid.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "../../runtime/function.hpp"
#include "../module_table.hpp"
#include "../steps/branch_nodes.hpp"

namespace zp {

namespace {

#define MERMAID_NAMES(X) X(get_mermaid_diagram) X(startswith) X(split) X(newline, "\n")
struct {
    ZR_NAMES(MERMAID_NAMES)
} n;

zr::Global g_header;  // MERMAID_HEADER, read at each call

#define EXTRACT_PARAMS(P, D, V) P(steps)
ZR_PARAMS(ExtractParams, EXTRACT_PARAMS);

py::object extract_step_diagrams(ExtractParams a) {
    py::list result;
    // In a pipeline's drawing, each step is drawn as the use it is there.
    py::list steps = zr::steal(PySequence_List(a.steps.ptr()));
    std::vector<py::object> uses = drawn_uses(steps);
    std::size_t index = 0;
    for (auto step : steps) {
        std::optional<DrawnUse> use;
        if (index < uses.size() && uses[index]) use.emplace(step, uses[index]);
        ++index;
        py::object diagram = zr::call_method(step, n.get_mermaid_diagram);
        if (!zr::truthy(diagram)) continue;
        if (zr::truthy(zr::call_method(diagram, n.startswith, g_header.get()))) {
            py::object split = zr::call_method(diagram, n.split, n.newline);
            py::object pieces = zr::steal(PySequence_Fast(split.ptr(), "split() must give a sequence"));
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(pieces.ptr());
            for (Py_ssize_t i = 1; i < count; ++i) result.append(py::handle(PySequence_Fast_GET_ITEM(pieces.ptr(), i)));
        } else {
            result.append(diagram);
        }
    }
    return result;
}

#define COMBINE_PARAMS(P, D, V) P(base_diagram) P(step_diagrams)
ZR_PARAMS(CombineParams, COMBINE_PARAMS);

py::object combine_mermaid_diagrams(CombineParams a) {
    if (!zr::truthy(a.step_diagrams)) return a.base_diagram;
    return zr::steal(PyUnicode_FromFormat("%S\n%S", a.base_diagram.ptr(), a.step_diagrams.ptr()));
}

// ---- names ----

// Escaped ids start with this; a plain name that does too is escaped as well,
// so no escaped id can be a plain name.
constexpr std::string_view kEscapedPrefix = "__esc_";

bool is_word_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with_ascii(PyObject* text, std::string_view ascii) {
    if (PyUnicode_GET_LENGTH(text) < static_cast<Py_ssize_t>(ascii.size())) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i)
        if (PyUnicode_READ_CHAR(text, static_cast<Py_ssize_t>(i)) != static_cast<Py_UCS4>(ascii[i])) return false;
    return true;
}

bool equals_ascii(PyObject* text, std::string_view ascii) {
    return PyUnicode_GET_LENGTH(text) == static_cast<Py_ssize_t>(ascii.size()) && starts_with_ascii(text, ascii);
}

// The words Mermaid's flowchart reader takes as keywords where a node id may
// stand: "end" and "subgraph" would close or open a block, the others start
// a statement of their own (a style, a click handler, a link target) or a new
// diagram, so the line fails to parse or its edge is silently dropped.
constexpr std::string_view kKeywords[] = {
    "end",     "subgraph",    "graph", "flowchart", "direction", "style", "linkStyle", "classDef", "class",
    "default", "interpolate", "click", "call",      "href",      "_self", "_blank",    "_parent",  "_top",
};

bool is_plain(PyObject* text) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    if (size == 0) return false;
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!is_word_char(PyUnicode_READ_CHAR(text, i))) return false;
    for (std::string_view keyword : kKeywords)
        if (equals_ascii(text, keyword)) return false;
    return !starts_with_ascii(text, kEscapedPrefix);
}

py::object text_of(py::handle name) { return zr::steal(PyObject_Str(name.ptr())); }

void append_ascii(std::vector<Py_UCS4>& out, std::string_view ascii) {
    for (char c : ascii) out.push_back(static_cast<Py_UCS4>(c));
}

py::object from_codepoints(const std::vector<Py_UCS4>& out) {
    return zr::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The prefix, then letters and digits as they are and every other character
// as "_<hex code>_": one id per name, and the name can be read back from it.
py::object escaped_id(PyObject* text) {
    std::vector<Py_UCS4> out;
    append_ascii(out, kEscapedPrefix);
    char hex[16];
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (is_word_char(c) && c != '_') {
            out.push_back(c);
            continue;
        }
        std::snprintf(hex, sizeof hex, "_%x_", static_cast<unsigned>(c));
        append_ascii(out, hex);
    }
    return from_codepoints(out);
}

// ASCII punctuation that means nothing inside a quoted label.
bool is_inert_punctuation(Py_UCS4 c) {
    return c < 128 && std::string_view(" -.,:!?()/+*=@'~^|[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// Mermaid reads a line holding "direction" and a blank, then TB, BT, LR or
// RL, as a direction statement, even inside quotes: that blank is written as
// an entity code.
bool follows_direction(PyObject* text, Py_ssize_t i) {
    constexpr std::string_view word = "direction";
    const auto length = static_cast<Py_ssize_t>(word.size());
    if (i < length) return false;
    for (Py_ssize_t k = 0; k < length; ++k)
        if (PyUnicode_READ_CHAR(text, i - length + k) != static_cast<Py_UCS4>(word[static_cast<std::size_t>(k)]))
            return false;
    return true;
}

// The label text between quotes: quotes, "#" (which starts an entity), "%"
// (directives), markup, backquotes (Markdown), "$" (math), line breaks and any
// other unprintable character become entity codes (#34;).
void append_label(std::vector<Py_UCS4>& out, PyObject* text) {
    char code[16];
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        bool keep = c < 128 ? is_word_char(c) || is_inert_punctuation(c) : Py_UNICODE_ISPRINTABLE(c);
        if (c == ' ' && follows_direction(text, i)) keep = false;
        if (keep) {
            out.push_back(c);
            continue;
        }
        std::snprintf(code, sizeof code, "#%u;", static_cast<unsigned>(c));
        append_ascii(out, code);
    }
}

py::object labelled(PyObject* text, py::handle id) {
    std::vector<Py_UCS4> out;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(id.ptr()); ++i) out.push_back(PyUnicode_READ_CHAR(id.ptr(), i));
    append_ascii(out, "[\"");
    append_label(out, text);
    append_ascii(out, "\"]");
    return from_codepoints(out);
}

}  // namespace

py::object mermaid_id(py::handle name) {
    py::object text = text_of(name);
    return is_plain(text.ptr()) ? text : escaped_id(text.ptr());
}

py::object mermaid_node(py::handle name) {
    py::object text = text_of(name);
    if (is_plain(text.ptr())) return text;
    return labelled(text.ptr(), escaped_id(text.ptr()));
}

py::object mermaid_labelled_node(py::handle name) {
    py::object text = text_of(name);
    return labelled(text.ptr(), is_plain(text.ptr()) ? text : escaped_id(text.ptr()));
}

py::object mermaid_edge_label(py::handle name) {
    py::object text = text_of(name);
    if (is_plain(text.ptr())) return text;
    std::vector<Py_UCS4> out{'"'};
    append_label(out, text.ptr());
    out.push_back('"');
    return from_codepoints(out);
}

py::object joined_step_diagrams(py::handle extract, py::handle steps) {
    py::object lines = zr::steal(PyObject_CallOneArg(extract.ptr(), steps.ptr()));
    if (!zr::truthy(lines)) return py::str("");
    return zr::steal(PyUnicode_Join(n.newline, lines.ptr()));
}

py::object combined_diagram(py::handle combine, py::handle self, PyObject* base_method, PyObject* parts_method) {
    py::object base = zr::call_method(self, base_method);
    py::object parts = zr::call_method(self, parts_method);
    return zr::steal(PyObject_CallFunctionObjArgs(combine.ptr(), base.ptr(), parts.ptr(), nullptr));
}

void exec_mermaid(py::module_ m) {
    n.init();
    // The names are defined before the step base is loaded: loading it loads
    // the steps package, whose modules may take these names from this module
    // while it is still being loaded.
    m.attr("MERMAID_HEADER") = py::str("graph TD;");
    g_header = zr::Global(m, "MERMAID_HEADER");
    zr::def(m, "extract_step_diagrams", extract_step_diagrams,
            {"Collect the Mermaid lines of the steps' own diagrams.\n\n"
             "Complete flowcharts lose their header line and contribute their other lines; fragments\n"
             "are taken whole; empty diagrams contribute nothing.\n\n"
             "Returns:\n    list[str]: The collected diagram lines, in step order."});
    zr::def(m, "combine_mermaid_diagrams", combine_mermaid_diagrams,
            {"Append the step diagrams to the base diagram, on a new line.\n\n"
             "Returns:\n    str: The base diagram alone when there are no step diagrams."});
    m.attr("BasePipelineStep") = zr::import_attr("zorvik_pipeline.steps.pipeline_step", "BasePipelineStep");
}

}  // namespace zp
