"""The function objects of ``build_extension`` and of ``TreskExtension``'s
members: what the interpreter's tools see, how they bind to an instance and
bind their arguments, and what a wrong call raises.

The twin's functions are real Python functions with the same parameters,
defaults and annotation strings, so wherever the interpreter has an answer
of its own (signatures, bound methods, TypeError messages) the native
answer must equal the twin's.
"""

import inspect
import io
import pydoc
import sys
import types

import pytest

from support import Sentinel, check_refcounts, load_impl, new_instance, run_snippet

# name -> (qualified name, parameters, annotations in order, defaults, signature)
FUNCTIONS = {
    "build_extension": (
        "build_extension", ["service", "graph", "config"], {}, (None,),
        "(service, graph, config=None)",
    ),
    "__init__": (
        "TreskExtension.__init__", ["self", "service", "graph", "config"],
        {"service": "Any", "graph": "Any", "config": "Optional[TreskConfig]", "return": "None"},
        (None,),
        "(self, service: 'Any', graph: 'Any', config: 'Optional[TreskConfig]' = None) -> 'None'",
    ),
    "config": (
        "TreskExtension.config", ["self"], {"return": "TreskConfig"}, None,
        "(self) -> 'TreskConfig'",
    ),
    "on_ingest": (
        "TreskExtension.on_ingest", ["self", "graph", "node"],
        {"graph": "Any", "node": "Any", "return": "TreskIngestResult"}, None,
        "(self, graph: 'Any', node: 'Any') -> 'TreskIngestResult'",
    ),
    "on_ingest_batch": (
        "TreskExtension.on_ingest_batch", ["self", "graph", "nodes"],
        {"graph": "Any", "nodes": "list[Any]", "return": "TreskIngestResult"}, None,
        "(self, graph: 'Any', nodes: 'list[Any]') -> 'TreskIngestResult'",
    ),
    "on_forget": (
        "TreskExtension.on_forget", ["self", "node_ids"],
        {"node_ids": "list[str]", "return": "None"}, None,
        "(self, node_ids: 'list[str]') -> 'None'",
    ),
    "retrieval_context": (
        "TreskExtension.retrieval_context", ["self", "max_results"],
        {"max_results": "int", "return": "Any"}, None,
        "(self, max_results: 'int') -> 'Any'",
    ),
    "_are_connected": (
        "TreskExtension._are_connected", ["graph", "a_id", "b_id"],
        {"graph": "Any", "a_id": "str", "b_id": "str", "return": "bool"}, None,
        "(graph: 'Any', a_id: 'str', b_id: 'str') -> 'bool'",
    ),
    "_enforce_cap": (
        "TreskExtension._enforce_cap",
        ["self", "graph", "a_id", "b_id", "similarity", "result"],
        {"graph": "Any", "a_id": "str", "b_id": "str", "similarity": "float",
         "result": "TreskIngestResult", "return": "bool"},
        None,
        "(self, graph: 'Any', a_id: 'str', b_id: 'str', similarity: 'float', "
        "result: 'TreskIngestResult') -> 'bool'",
    ),
}

# Members that bind ``self`` when read through an instance (``config`` is
# a property and ``_are_connected`` a static method).
METHODS = ["__init__", "on_ingest", "on_ingest_batch", "on_forget",
           "retrieval_context", "_enforce_cap"]


def function_of(impl, name):
    """The function object itself, out of its wrapper where it has one."""
    if name == "build_extension":
        return impl.package.build_extension
    member = vars(impl.package.TreskExtension)[name]
    if isinstance(member, staticmethod):
        return member.__func__
    if isinstance(member, property):
        return member.fget
    return member


@pytest.fixture(scope="module")
def both():
    return load_impl("native"), load_impl("twin")


def runtime_str(text):
    """An equal string that is another object than the (interned) literal,
    as keys built at run time are (json, pickle, string operations)."""
    made = "".join(list(text))
    assert made == text and made is not text
    return made


class StubGraph:
    """Answers the graph calls a cheap, valid call of each member makes."""

    def all_nodes(self):
        return []

    def get_edge_between(self, a, b):
        return None

    def get_edges_for_node(self, node_id):
        return []

    def has_node(self, node_id):
        return False


class StubNode:
    def __init__(self, label):
        self.id = Sentinel(f"{label}.id")
        self.content_embedding = None


# -- what the tools see ------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(impl, name):
    qualname, params, annotations, defaults, _ = FUNCTIONS[name]
    fn = function_of(impl, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == qualname
    module = impl.package if name == "build_extension" else impl.former
    assert fn.__module__ == module.__name__
    assert fn.__doc__ is None
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__defaults__ == defaults
    assert fn.__kwdefaults__ is None
    assert callable(fn) and not isinstance(fn, type)


def test_the_function_type_has_a_module_name_as_any_class_does(impl):
    """Read on the type, ``__module__`` is the type's own, a string (tools
    such as ``inspect.getmodule`` and ``pickle`` rely on it); each function
    keeps its own, which the type's does not change."""
    fn, method = impl.package.build_extension, vars(impl.package.TreskExtension)["on_forget"]
    kind = type(fn)
    assert type(method) is kind
    assert type(kind.__module__) is str
    assert inspect.getmodule(kind) is sys.modules[kind.__module__]
    module = "" if kind.__module__ == "builtins" else f"{kind.__module__}."
    assert repr(kind) == f"<class '{module}{kind.__qualname__}'>"
    assert (fn.__module__, method.__module__) == (impl.package.__name__, impl.former.__name__)
    before = kind.__module__
    try:
        fn.__module__ = "elsewhere"
        assert fn.__module__ == "elsewhere" and method.__module__ == impl.former.__name__
        assert kind.__module__ == before
    finally:
        fn.__module__ = impl.package.__name__


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_is_that_of_the_python_function(both, name):
    native, twin = (inspect.signature(function_of(i, name)) for i in both)
    assert str(native) == FUNCTIONS[name][4]
    assert native == twin
    assert [(p.name, p.kind, p.default, p.annotation) for p in native.parameters.values()] == [
        (p.name, p.kind, p.default, p.annotation) for p in twin.parameters.values()
    ]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in native.parameters.values())
    assert list(native.parameters) == FUNCTIONS[name][1]


def test_class_signature_is_that_of_its_init(both):
    native, twin = (inspect.signature(i.package.TreskExtension) for i in both)
    assert native == twin
    assert str(native) == (
        "(service: 'Any', graph: 'Any', config: 'Optional[TreskConfig]' = None) -> 'None'"
    )


# -- binding -----------------------------------------------------------------

@pytest.mark.parametrize("name", METHODS)
def test_methods_bind_to_the_instance(both, name):
    native, twin = both
    Ext = native.package.TreskExtension
    fn = vars(Ext)[name]
    ext = Ext(None, StubGraph())
    bound = getattr(ext, name)
    assert type(bound) is types.MethodType
    assert bound.__self__ is ext and bound.__func__ is fn
    assert getattr(Ext, name) is fn  # through the class: the function itself
    assert fn.__get__(None, Ext) is fn
    rebound = fn.__get__(ext, Ext)
    assert type(rebound) is types.MethodType and rebound.__self__ is ext
    twin_ext = twin.package.TreskExtension(None, StubGraph())
    assert inspect.signature(bound) == inspect.signature(getattr(twin_ext, name))
    assert "self" not in inspect.signature(bound).parameters


def test_static_method_and_property_do_not_bind(both):
    native, twin = both
    Ext = native.package.TreskExtension
    ext = Ext(None, StubGraph())
    fn = function_of(native, "_are_connected")
    assert ext._are_connected is fn and Ext._are_connected is fn
    assert ext._are_connected(StubGraph(), "a", "b") is False
    assert ext.config is vars(ext)["_config"]
    assert inspect.signature(ext._are_connected) == inspect.signature(
        twin.package.TreskExtension._are_connected)


def test_wrapping_by_the_caller_binds_like_a_python_function(both, monkeypatch):
    """Stored in some other class, the function binds or not as a Python
    function would: plainly it takes the instance as its first argument,
    under ``staticmethod`` it does not, and under ``property`` it is a
    getter."""
    native = both[0]
    Getter = function_of(native, "config")
    build_extension = native.package.build_extension
    calls = []
    monkeypatch.setattr(native.package, "TreskExtension",
                        lambda **kwargs: calls.append(kwargs) or "built")

    class Holder:
        plain = build_extension
        static = staticmethod(build_extension)
        config = property(Getter)

        def __init__(self):
            self._config = Sentinel("cfg")

    holder, graph = Holder(), Sentinel("graph")
    assert holder.plain(graph) == "built"
    assert holder.static(holder, graph) == "built"
    assert calls == [dict(service=holder, graph=graph, config=None)] * 2
    assert holder.config is holder._config


# -- argument binding --------------------------------------------------------

def bad_calls(params, required):
    """Wrong calls of a function with ``params`` (the first ``required`` of
    them without a default): shape -> (args, kwargs), and the sentinels
    passed."""
    args = [Sentinel(f"arg{i}") for i in range(len(params) + 1)]
    n = len(params)
    near = (params[required - 1] if required else params[-1])[:-1]
    calls = {
        "no-arguments": ((), {}),
        "too-many-positional": (args[: n + 1], {}),
        "too-many-and-a-keyword": (args[: n + 1], {"other": args[0]}),
        "unexpected-keyword": (args[:n], {"other": args[0]}),
        "near-miss-keyword": (args[: max(required - 1, 0)], {near: args[0]}),
        "doubled-first": (args[:n], {params[0]: args[0]}),
        "doubled-last": (args[:n], {params[-1]: args[0]}),
        "runtime-keys-unexpected": (
            args[:1],
            {runtime_str(p): a for p, a in zip(params[1:], args[1:])} | {runtime_str("other"): 1},
        ),
        "runtime-keys-doubled": (args[:1], {runtime_str(params[0]): args[0]}),
        "runtime-keys-near-miss": ((), {runtime_str(near): args[0]}),
    }
    for missing, shape in ((1, "missing-one"), (2, "missing-two"), (3, "missing-three")):
        if required >= missing:
            calls[shape] = (args[: required - missing], {})
    if n >= 2:
        # Only the last one given, by keyword: the first ones are missing.
        calls["only-last-by-keyword"] = ((), {params[-1]: args[0]})
    return calls, args


def outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return "no error"


def call_targets(impl, name, bound):
    fn = function_of(impl, name)
    if bound:
        ext = impl.package.TreskExtension(None, StubGraph())
        return getattr(ext, name), ext
    return fn, None


@pytest.mark.parametrize(
    "name, bound",
    [(n, False) for n in FUNCTIONS] + [(n, True) for n in METHODS],
)
def test_wrong_calls_raise_the_interpreters_type_errors(both, name, bound):
    native, twin = both
    params = FUNCTIONS[name][1]
    if bound:
        params = params[1:]
    defaults = FUNCTIONS[name][3] or ()
    calls, sentinels = bad_calls(params, len(params) - len(defaults))

    expected = {}
    twin_fn, _ = call_targets(twin, name, bound)
    for shape, (args, kwargs) in calls.items():
        expected[shape] = outcome(twin_fn, args, kwargs)
    assert "no error" not in expected.values()
    assert all("Did you mean" in expected[s] for s in calls if "near-miss" in s)

    native_fn, ext = call_targets(native, name, bound)
    got = {}

    def run():
        for shape, (args, kwargs) in calls.items():
            got[shape] = outcome(native_fn, args, kwargs)

    check_refcounts(sentinels + ([ext] if ext is not None else []), run)
    assert got == expected


class World:
    """Long-lived arguments; good calls must give each reference back."""

    def __init__(self, impl):
        self.impl = impl
        self.service = Sentinel("service")
        self.graph = StubGraph()
        self.config = impl.former.TreskConfig()
        self.node = StubNode("n")
        self.nodes = [self.node]
        self.ids = [self.node.id]
        self.a, self.b = Sentinel("a"), Sentinel("b")
        self.result = impl.former.TreskIngestResult()

    def refs(self):
        return {k: v for k, v in vars(self).items() if k != "impl"} | {"node.id": self.node.id}

    def ext(self):
        return self.impl.package.TreskExtension(self.service, self.graph, self.config)


# name -> (arguments in parameter order, check of the result)
GOOD_CALLS = {
    "build_extension": (
        lambda w: [w.service, w.graph, w.config],
        lambda w, args, r: r.config is w.config and vars(r)["_service"] is w.service,
    ),
    "__init__": (
        lambda w: [new_instance(w.impl.package.TreskExtension), w.service, w.graph, w.config],
        lambda w, args, r: r is None and args[0].config is w.config,
    ),
    "config": (lambda w: [w.ext()], lambda w, args, r: r is w.config),
    "on_ingest": (
        lambda w: [w.ext(), w.graph, w.node],
        lambda w, args, r: r == w.impl.former.TreskIngestResult()
        and vars(args[0])["_last_id"] is w.node.id,
    ),
    "on_ingest_batch": (
        lambda w: [w.ext(), w.graph, w.nodes],
        lambda w, args, r: r == w.impl.former.TreskIngestResult()
        and vars(args[0])["_last_id"] is w.node.id,
    ),
    "on_forget": (lambda w: [w.ext(), w.ids], lambda w, args, r: r is None),
    "retrieval_context": (
        lambda w: [w.ext(), 10**20],
        lambda w, args, r: (r.seed_count, r.max_results) == (5, 50),
    ),
    "_are_connected": (lambda w: [w.graph, w.a, w.b], lambda w, args, r: r is False),
    "_enforce_cap": (
        lambda w: [w.ext(), w.graph, w.a, w.b, 0.5, w.result],
        lambda w, args, r: r is True and w.result == w.impl.former.TreskIngestResult(),
    ),
}


def by_keyword(params, args, runtime=False):
    return {runtime_str(p) if runtime else p: a for p, a in zip(params, args)}


# The same arguments, bound every way a caller can give them:
# form -> (fn, params, args) -> result.
CALL_FORMS = {
    "positional": lambda fn, p, a: fn(*a),
    "keywords": lambda fn, p, a: fn(**by_keyword(p, a)),
    "keywords-reversed": lambda fn, p, a: fn(**by_keyword(p[::-1], a[::-1])),
    "first-positional": lambda fn, p, a: fn(a[0], **by_keyword(p[1:], a[1:])),
    "runtime-keys": lambda fn, p, a: fn(**by_keyword(p, a, runtime=True)),
    "bound": lambda fn, p, a: getattr(a[0], fn.__name__)(*a[1:]),
    "bound-runtime-keys": lambda fn, p, a: getattr(a[0], fn.__name__)(
        **by_keyword(p[1:], a[1:], runtime=True)),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_good_calls_bind_every_way_and_keep_counts(impl, name):
    make_args, check = GOOD_CALLS[name]
    params = FUNCTIONS[name][1]
    world = World(impl)
    fn = function_of(impl, name)
    forms = [f for f in CALL_FORMS if name in METHODS or not f.startswith("bound")]

    def run():
        for form in forms:
            args = make_args(world)  # a fresh extension for every call
            assert check(world, args, CALL_FORMS[form](fn, params, args)), form

    check_refcounts(world.refs(), run)


def test_omitted_default_is_none(impl, monkeypatch):
    calls = []
    monkeypatch.setattr(impl.package, "TreskExtension", lambda **kw: calls.append(kw))
    impl.package.build_extension(1, 2)
    ext = new_instance(impl.former.TreskExtension)
    impl.former.TreskExtension.__init__(ext, None, StubGraph())
    assert calls == [{"service": 1, "graph": 2, "config": None}]
    assert ext.config == impl.former.TreskConfig()


# -- help ----------------------------------------------------------------------

def test_help_on_the_class_reads_like_help_on_a_python_class(both):
    native, twin = both
    texts = []
    for impl in both:
        out = io.StringIO()
        pydoc.Helper(output=out).help(impl.package.TreskExtension)
        texts.append(out.getvalue().replace(impl.former.__name__, "MODULE"))
    native_text, twin_text = texts
    # (pydoc leaves out the private members and wraps the longer signatures)
    for name in ("on_ingest", "on_ingest_batch", "on_forget", "retrieval_context"):
        assert f" |  {name}{FUNCTIONS[name][4]}\n" in native_text
    # For a real function pydoc borrows object.__init__'s docstring; the
    # native __init__, like the twin's, has none of its own.
    twin_lines = [ln for ln in twin_text.splitlines() if "Initialize self." not in ln]
    assert native_text.splitlines() == twin_lines


# -- lifetime ------------------------------------------------------------------

def test_functions_outlive_their_class_and_modules():
    """With only the function objects left (class, modules and their cache
    entries dropped, and a collection run), each still finds its module's
    names when called."""
    run_snippet("""
        import gc
        import velmo_tresk
        from velmo.core.graph import MemoryGraph

        build_extension = velmo_tresk.build_extension
        init = vars(velmo_tresk.TreskExtension)["__init__"]
        forget = vars(velmo_tresk.TreskExtension)["on_forget"]
        for name in [n for n in sys.modules if n.startswith("velmo_tresk")]:
            del sys.modules[name]
        del velmo_tresk
        gc.collect()

        ext = build_extension(None, MemoryGraph())
        assert type(ext).__name__ == "TreskExtension", ext
        assert ext.config.seed_count == 5
        del ext
        gc.collect()

        ext = build_extension(None, MemoryGraph())
        init(ext, "svc", MemoryGraph())   # looks TreskConfig up in its module
        ext._last_id = "x"
        forget(ext, ["x"])
        assert ext._last_id is None and ext._service == "svc"
        for fn in (build_extension, init, forget):
            assert fn.__name__ and fn.__qualname__ and fn.__annotations__ is not None
        del ext
        gc.collect()
        print("ok")
    """)
