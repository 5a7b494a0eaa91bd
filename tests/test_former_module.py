"""The module ``former``: its namespace, constants, logger, the two records
and how the three classes are made."""

import __future__
import dataclasses
import logging
import typing

import pytest
import velmo.core.edge as edge

from support.env import load_impl

# The module's own names, in the order its initialisation binds them.
FORMER_NAMES = [
    "annotations", "logging", "dataclass", "field", "Any", "Optional",
    "MemoryEdge", "RelationshipMetadata", "RelationshipType", "WeightMetadata",
    "share_edge_fields_set", "logger",
    "DEFAULT_SIMILARITY_THRESHOLD", "DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE",
    "DEFAULT_SEED_COUNT", "DEFAULT_MAX_ITERATIONS", "SEMANTIC_SUBTYPE", "CHAIN_SUBTYPE",
    "TreskConfig", "TreskIngestResult", "TreskExtension",
]

CONFIG_FIELDS = [
    ("similarity_threshold", "float", 0.7),
    ("max_semantic_edges_per_node", "int", 8),
    ("temporal_chain", "bool", True),
    ("seed_count", "int", 5),
    ("max_iterations", "int", 3),
    ("coverage_gossip_weight", "float", 0.25),
]

RESULT_FIELDS = [("created", "list[MemoryEdge]"), ("evicted_edge_ids", "list[str]")]

MEMBERS = [
    "__init__", "config", "on_ingest", "on_ingest_batch", "on_forget",
    "retrieval_context", "_are_connected", "_enforce_cap",
]


def is_dunder(name):
    return name.startswith("__") and name.endswith("__")


# -- namespace ---------------------------------------------------------------

def test_namespace_holds_the_names_in_order_after_the_standard_entries(impl):
    keys = list(vars(impl.former))
    first = keys.index("annotations")
    assert all(is_dunder(k) for k in keys[:first]), keys[:first]
    assert keys[first:] == FORMER_NAMES
    assert "__all__" not in keys


def test_namespace_values(impl):
    ns = vars(impl.former)
    assert ns["annotations"] is __future__.annotations
    assert ns["logging"] is logging
    assert ns["dataclass"] is dataclasses.dataclass
    assert ns["field"] is dataclasses.field
    assert ns["Any"] is typing.Any and ns["Optional"] is typing.Optional
    for name in FORMER_NAMES[6:11]:
        assert ns[name] is getattr(edge, name), name
    # The logger's name is fixed, whatever the module is called.
    assert ns["logger"] is logging.getLogger("velmo_tresk.former")
    assert ns["logger"].level == logging.NOTSET and ns["logger"].handlers == []


@pytest.mark.parametrize(
    "name, value",
    [
        ("DEFAULT_SIMILARITY_THRESHOLD", 0.7),
        ("DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE", 8),
        ("DEFAULT_SEED_COUNT", 5),
        ("DEFAULT_MAX_ITERATIONS", 3),
        ("SEMANTIC_SUBTYPE", "auto_discovered"),
        ("CHAIN_SUBTYPE", "auto_chain"),
    ],
)
def test_constants(impl, name, value):
    got = getattr(impl.former, name)
    assert type(got) is type(value) and got == value


def test_classes_are_plain_classes_of_the_module(impl):
    for name in ("TreskConfig", "TreskIngestResult", "TreskExtension"):
        cls = getattr(impl.former, name)
        assert type(cls) is type, name
        assert cls.__bases__ == (object,), name
        assert cls.__name__ == cls.__qualname__ == name
        assert cls.__module__ == impl.former.__name__, name


# -- the two records ---------------------------------------------------------

def test_config_fields_defaults_and_annotations(impl):
    TreskConfig = impl.former.TreskConfig
    fields = dataclasses.fields(TreskConfig)
    # The type too: 8 and 8.0, or 1 and True, are equal but not the same default.
    assert [(f.name, f.type, f.default, type(f.default)) for f in fields] == [
        (n, t, d, type(d)) for n, t, d in CONFIG_FIELDS
    ]
    assert list(TreskConfig.__annotations__.items()) == [(n, t) for n, t, _ in CONFIG_FIELDS]


def test_result_fields_have_list_factories_and_string_annotations(impl):
    TreskIngestResult = impl.former.TreskIngestResult
    fields = dataclasses.fields(TreskIngestResult)
    assert [(f.name, f.type) for f in fields] == RESULT_FIELDS
    assert all(f.default_factory is list and f.default is dataclasses.MISSING for f in fields)
    assert list(TreskIngestResult.__annotations__.items()) == RESULT_FIELDS


def test_records_are_made_by_the_plain_dataclass_decorator(impl):
    # Same options as a bare ``@dataclass``: eq on, no order, not frozen...
    reference = dataclasses.dataclass(type("Reference", (), {}))
    for cls in (impl.former.TreskConfig, impl.former.TreskIngestResult):
        assert repr(cls.__dataclass_params__) == repr(reference.__dataclass_params__)
        assert "__slots__" not in vars(cls)


def test_config_behaves_as_a_dataclass(impl):
    TreskConfig = impl.former.TreskConfig
    default = TreskConfig()
    assert default == TreskConfig(0.7, 8, True, 5, 3, 0.25)
    assert default != TreskConfig(seed_count=6)
    assert repr(default) == (
        "TreskConfig(similarity_threshold=0.7, max_semantic_edges_per_node=8, "
        "temporal_chain=True, seed_count=5, max_iterations=3, coverage_gossip_weight=0.25)"
    )
    assert bool(default) is True
    # Values are stored as given, never converted or validated.
    odd = TreskConfig(seed_count="many", max_semantic_edges_per_node=None)
    assert odd.seed_count == "many" and odd.max_semantic_edges_per_node is None
    odd.similarity_threshold = "x"
    assert vars(odd)["similarity_threshold"] == "x"
    with pytest.raises(TypeError):
        hash(default)
    with pytest.raises(TypeError):
        default < TreskConfig()  # noqa: B015
    with pytest.raises(TypeError):
        TreskConfig(1, 2, 3, 4, 5, 6, 7)


def test_result_lists_are_per_instance(impl):
    TreskIngestResult = impl.former.TreskIngestResult
    first, second = TreskIngestResult(), TreskIngestResult()
    assert first == second
    assert first.created is not second.created
    assert first.evicted_edge_ids is not second.evicted_edge_ids
    first.created.append("e1")
    assert second.created == [] and first != second
    second.created.append("e1")
    assert first == second
    assert repr(TreskIngestResult()) == "TreskIngestResult(created=[], evicted_edge_ids=[])"
    given = ["x"]
    assert TreskIngestResult(evicted_edge_ids=given).evicted_edge_ids is given
    with pytest.raises(TypeError):
        hash(first)


@pytest.mark.parametrize(
    "constant, field",
    [
        ("DEFAULT_SIMILARITY_THRESHOLD", "similarity_threshold"),
        ("DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE", "max_semantic_edges_per_node"),
        ("DEFAULT_SEED_COUNT", "seed_count"),
        ("DEFAULT_MAX_ITERATIONS", "max_iterations"),
    ],
)
def test_rebinding_a_default_constant_changes_nothing(impl, monkeypatch, constant, field):
    before = getattr(impl.former.TreskConfig(), field)
    monkeypatch.setattr(impl.former, constant, 99)
    assert getattr(impl.former.TreskConfig(), field) == before
    ext = impl.package.TreskExtension(None, _EmptyGraph())
    assert getattr(ext.config, field) == before


class _EmptyGraph:
    def all_nodes(self):
        return []


# -- the extension class -----------------------------------------------------

def test_extension_namespace_order_and_kinds(impl):
    TreskExtension = impl.former.TreskExtension
    ns = vars(TreskExtension)
    assert [k for k in ns if k == "__init__" or not is_dunder(k)] == MEMBERS
    assert ns["__module__"] == impl.former.__name__
    assert ns["__doc__"] is None
    assert ns.get("__annotations__", {}) == {}  # no class-level annotations

    config = ns["config"]
    assert type(config) is property
    assert config.fset is None and config.fdel is None
    assert type(ns["_are_connected"]) is staticmethod
    for name in MEMBERS:
        if name not in ("config", "_are_connected"):
            assert callable(ns[name]) and hasattr(type(ns[name]), "__get__"), name
    # Instances keep an ordinary attribute dictionary.
    ext = TreskExtension(None, _EmptyGraph())
    ext.anything = 1
    assert vars(ext)["anything"] == 1


def test_native_classes_match_ones_made_by_type(impl):
    """The native module makes its classes by calling ``type`` with a
    namespace; the class dictionaries must hold what such a call gives, in
    its order (nothing from a ``class`` statement, such as
    ``__firstlineno__``)."""
    if impl.name != "native":
        pytest.skip("the twin uses class statements")
    former = impl.former
    ns = vars(former.TreskExtension)
    reference = type("TreskExtension", (), {
        "__module__": former.__name__, "__qualname__": "TreskExtension",
        **{name: ns[name] for name in MEMBERS},
    })
    # Something may have read ``__annotations__`` since, which adds it at the end.
    assert list(ns)[: len(vars(reference))] == list(vars(reference))

    def record(name, fields):
        body = {"__module__": former.__name__, "__qualname__": name, "__annotations__": {}}
        for field_name, annotation, default in fields:
            body[field_name] = default
            body["__annotations__"][field_name] = annotation
        return dataclasses.dataclass(type(name, (), body))

    references = {
        "TreskConfig": record("TreskConfig", CONFIG_FIELDS),
        "TreskIngestResult": record(
            "TreskIngestResult",
            [(n, t, dataclasses.field(default_factory=list)) for n, t in RESULT_FIELDS],
        ),
    }
    for name, ref in references.items():
        got = vars(getattr(former, name))
        assert list(got) == list(vars(ref)), name


# -- looking names up ------------------------------------------------------------

class CollidingKey:
    """A key that is not a string but hashes as a module name does, so that a
    lookup of that name which meets it must ask it whether they are equal."""

    def __init__(self, name):
        self.name, self.asked = name, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.asked += 1
        return False


def times_a_colliding_key_is_asked(impl, name):
    """Ingests nodes, then puts a colliding key in front of `name` in the
    module's namespace and ingests more; how often the key was asked."""
    from velmo.core.graph import MemoryGraph, MemoryNode
    from velmo.core.similarity import SimilarityService

    graph = MemoryGraph()
    config = impl.former.TreskConfig(max_semantic_edges_per_node=1, similarity_threshold=0.5)
    ext = impl.package.TreskExtension(SimilarityService(), graph, config)

    def ingest(round_):
        for i in range(4):
            node = MemoryNode(f"{round_}{i}", "", [1.0, 0.1 * i])
            graph.add_node(node)
            ext.on_ingest(graph, node)

    ingest("before")  # answers that must not be trusted once the key comes
    ns = vars(impl.former)
    # Put back in its first slot, the key is met by every lookup of the name.
    value = ns.pop(name)
    key = CollidingKey(name)
    ns[key] = None
    ns[name] = value
    try:
        ingest("after")
    finally:
        del ns[key]
    return key.asked


@pytest.mark.parametrize("name", ["TreskIngestResult", "MemoryEdge", "RelationshipType",
                                  "SEMANTIC_SUBTYPE"])
def test_a_name_looked_up_beside_a_colliding_key(name):
    """Every use of a module name asks the namespace afresh, as the
    interpreter does once the namespace holds a key that is not a string:
    the colliding key is asked as often as under the interpreted module."""
    twin = times_a_colliding_key_is_asked(load_impl("twin"), name)
    assert twin > 0
    assert times_a_colliding_key_is_asked(load_impl("native"), name) == twin
