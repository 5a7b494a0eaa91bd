"""The extension object: constructor, candidate index seeding, the read-only
``config`` property and ``on_forget``."""

from types import SimpleNamespace

import pytest
from velmo.core.graph import MemoryGraph, MemoryNode

from support import (
    Sentinel, check_refcounts, namespace_kept, new_instance, state_of, sweep, unwrap,
)

STATE = ("_service", "_config", "_last_id", "_candidate_ids", "_node_lookup")

# A class, an instance (raised as it is), one that getattr machinery might
# swallow, and one that an ``except Exception`` must not catch.
FAULTS = [RuntimeError, ValueError("injected"), AttributeError, KeyboardInterrupt]
FAULT_IDS = ["RuntimeError", "ValueError-instance", "AttributeError", "KeyboardInterrupt"]


class ListGraph:
    """A graph that is nothing but its ``all_nodes()``."""

    def __init__(self, nodes):
        self.nodes = nodes

    def all_nodes(self):
        return self.nodes


class World:
    """Long-lived objects that every run is built around; their reference
    counts must come back to where they started."""

    def __init__(self, impl, embeddings):
        self.ids = {k: Sentinel(f"{k}.id") for k in embeddings}
        self.nodes = {
            k: MemoryNode(self.ids[k], f"content {k}", emb) for k, emb in embeddings.items()
        }
        self.service = Sentinel("service")
        self.config = impl.former.TreskConfig()
        self.forgotten = Sentinel("x.id")  # an id that was never registered

    def refs(self):
        refs = {"service": self.service, "config": self.config, "x.id": self.forgotten}
        for k, node in self.nodes.items():
            refs[f"{k}.id"] = node.id
            refs[k] = node
            if node.content_embedding is not None:
                refs[f"{k}.content_embedding"] = node.content_embedding
        return refs


def memory_graph(*nodes):
    graph = MemoryGraph()
    for node in nodes:
        graph.add_node(node)
    return graph


def registration_lines(k):
    return [
        "get ext._candidate_ids",
        "get ext._candidate_ids.add",
        f"get {k}.id",
        f"call ext._candidate_ids.add({k}.id)",
        "get ext._node_lookup",
        f"get {k}.id",
        f"call ext._node_lookup.__setitem__({k}.id, {k})",
    ]


# -- constructor ---------------------------------------------------------

# a: an embedding; b: None (skipped, its id never read); c: an empty list,
# which tests false but is not None, so it is registered.
CTOR_EMBEDDINGS = {"a": [1.0, 0.0], "b": None, "c": []}

CTOR_LINES = [
    "set ext._service = service",
    "call config.__bool__()",
    "set ext._config = config",
    "set ext._last_id = None",
    "set ext._candidate_ids = set()",
    "set ext._node_lookup = {}",
    "get graph.all_nodes",
    "call graph.all_nodes()",
    "call nodes.__iter__()",
    "call iter(nodes).__next__()",
    "get a.content_embedding",
    *registration_lines("a"),
    "call iter(nodes).__next__()",
    "get b.content_embedding",
    "call iter(nodes).__next__()",
    "get c.content_embedding",
    *registration_lines("c"),
    "call iter(nodes).__next__()",
]


def effects(events):
    """What the performed interactions did to the extension: attributes
    assigned, ids added to the set, entries stored in the mapping."""
    attrs, added, stored = {}, [], {}
    for kind, label, *rest in events:
        if kind == "set" and label == "ext":
            attrs[rest[0]] = rest[1]
        elif (kind, label) == ("call", "ext._candidate_ids.add"):
            added.append(rest[0][0])
        elif (kind, label) == ("call", "ext._node_lookup.__setitem__"):
            key, value = rest[0]
            stored[key] = unwrap(value)
    return attrs, added, stored


@pytest.mark.parametrize("fault", FAULTS, ids=FAULT_IDS)
def test_constructor_order_state_and_every_fault(impl, fault):
    Ext = impl.package.TreskExtension
    world = World(impl, CTOR_EMBEDDINGS)

    def setup(rec):
        nodes = rec.wrap([rec.wrap(n, k) for k, n in world.nodes.items()], "nodes")
        return SimpleNamespace(
            ext=new_instance(rec.extension_class(Ext, wrap=("_candidate_ids", "_node_lookup"))),
            service=rec.wrap(world.service, "service"),
            graph=rec.wrap(ListGraph(nodes), "graph"),
            config=rec.wrap(world.config, "config"),
        )

    def act(env):
        return Ext.__init__(env.ext, env.service, env.graph, env.config)

    def check(out):
        assert out.logs == []
        if out.clean:
            assert out.exc is None and out.result is None
            assert out.lines == CTOR_LINES
        else:
            # Nothing is caught: the fault itself escapes, right where it hit,
            # and whatever was done before it stays done.
            assert out.propagated
            assert out.lines == out.clean_lines[: out.at]
        attrs, added, stored = effects(out.events[: len(out.done)])
        assert set(out.state) == set(attrs)
        for name, value in attrs.items():
            assert out.state[name] is value, name
        if "_candidate_ids" in attrs:
            assert out.state["_candidate_ids"] == set(added)
        if "_node_lookup" in attrs:
            assert {k: unwrap(v) for k, v in out.state["_node_lookup"].items()} == stored
        if out.clean:
            assert out.state["_candidate_ids"] == {world.ids["a"], world.ids["c"]}
            assert stored == {world.ids["a"]: world.nodes["a"], world.ids["c"]: world.nodes["c"]}

    sweep(setup, act, check, fault=fault, refs=world.refs())


@pytest.mark.parametrize(
    "config_args",
    [{}, {"config": None}, {"config": False}, {"config": 0}, {"config": []}, {"config": ""}],
    ids=["omitted", "None", "False", "0", "empty-list", "empty-str"],
)
def test_constructor_falls_back_to_a_new_default_config(impl, config_args):
    Ext, TreskConfig = impl.package.TreskExtension, impl.former.TreskConfig
    graph = memory_graph()
    first = Ext(service=None, graph=graph, **config_args)
    second = Ext(None, graph, *config_args.values())
    assert type(first.config) is TreskConfig
    assert first.config == TreskConfig()
    assert first.config is not second.config


@pytest.mark.parametrize(
    "make_config",
    [lambda former: former.TreskConfig(seed_count=9), lambda former: {"x": 1}, lambda former: True],
    ids=["TreskConfig", "non-empty-dict", "True"],
)
def test_constructor_keeps_a_truthy_config_as_given(impl, make_config):
    config = make_config(impl.former)
    ext = impl.package.TreskExtension(None, memory_graph(), config)
    assert ext.config is config
    assert state_of(ext)["_config"] is config


def test_config_is_read_only(impl):
    Ext = impl.package.TreskExtension
    config = impl.former.TreskConfig()
    ext = Ext(Sentinel("svc"), memory_graph(), config)
    with pytest.raises(AttributeError):
        ext.config = impl.former.TreskConfig()
    with pytest.raises(AttributeError):
        del ext.config
    assert ext.config is config and state_of(ext)["_config"] is config
    # The getter reads the attribute, so an object whose constructor never
    # ran has no configuration to give.
    with pytest.raises(AttributeError):
        new_instance(Ext).config


@pytest.mark.parametrize(
    "embeddings, order, expected",
    [
        ({}, [], {}),
        # Equal ids: one member, and the mapping keeps the later node.
        ({"a": [1.0], "a2": [2.0]}, ["a", "a2"], {"a": "a2"}),
    ],
    ids=["empty-graph", "duplicate-ids"],
)
def test_seeding_the_candidate_index(impl, embeddings, order, expected):
    world = World(impl, embeddings)
    if "a2" in world.nodes:
        world.nodes["a2"].id = world.ids["a"]

    def scenario():
        graph = ListGraph([world.nodes[k] for k in order])
        ext = impl.package.TreskExtension(world.service, graph)
        state = state_of(ext)
        assert state["_last_id"] is None
        assert state["_candidate_ids"] == {world.ids[k] for k in expected}
        assert state["_node_lookup"] == {world.ids[k]: world.nodes[v] for k, v in expected.items()}

    check_refcounts(world.refs(), scenario)


class Unhashable:
    __hash__ = None


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def _unbind_config(ns):
    del ns["TreskConfig"]


def _failing_config(ns):
    def TreskConfig():
        raise OverflowError("no config today")

    ns["TreskConfig"] = TreskConfig


@pytest.fixture
def former_ns(impl):
    """The namespace of ``impl.former``, restored (order too) afterwards."""
    with namespace_kept(impl.former) as ns:
        yield ns


# name, how to break things, expected exception, attributes set, ids registered
CTOR_FAILURES = [
    ("graph-without-all_nodes", lambda w, ns: (object(), None), AttributeError, STATE, set()),
    ("all_nodes-not-iterable", lambda w, ns: (ListGraph(None), None), TypeError, STATE, set()),
    (
        "node-without-embedding-attribute",
        lambda w, ns: (ListGraph([w.nodes["a"], object(), w.nodes["b"]]), None),
        AttributeError, STATE, {"a"},
    ),
    (
        "unhashable-id",
        lambda w, ns: (ListGraph([w.nodes["a"], MemoryNode(Unhashable(), "", [1.0])]), None),
        TypeError, STATE, {"a"},
    ),
    ("config-truth-test-raises", lambda w, ns: (ListGraph([w.nodes["a"]]), BadTruth()),
     ZeroDivisionError, ("_service",), None),
    ("TreskConfig-unbound", lambda w, ns: (ListGraph([]), _unbind_config(ns)), NameError,
     ("_service",), None),
    ("TreskConfig-raises", lambda w, ns: (ListGraph([]), _failing_config(ns)), OverflowError,
     ("_service",), None),
]


@pytest.mark.parametrize(
    "breakage, raised, attrs, registered",
    [row[1:] for row in CTOR_FAILURES],
    ids=[row[0] for row in CTOR_FAILURES],
)
def test_constructor_failures_leave_what_was_done(impl, former_ns, breakage, raised, attrs,
                                                  registered):
    Ext = impl.package.TreskExtension
    world = World(impl, {"a": [1.0], "b": [0.5]})
    graph, config = breakage(world, former_ns)

    def scenario():
        ext = new_instance(Ext)
        with pytest.raises(raised) as info:
            Ext.__init__(ext, world.service, graph, config)
        if raised is NameError:
            assert str(info.value) == "name 'TreskConfig' is not defined"
        state = state_of(ext)
        assert set(state) == set(attrs)
        assert state["_service"] is world.service
        if registered is not None:
            assert state["_candidate_ids"] == {world.ids[k] for k in registered}
            assert state["_node_lookup"] == {world.ids[k]: world.nodes[k] for k in registered}

    check_refcounts(world.refs(), scenario)


def test_constructor_uses_the_module_config_class_of_the_moment(impl, former_ns):
    made = Sentinel("made")
    former_ns["TreskConfig"] = lambda: made
    assert impl.package.TreskExtension(None, memory_graph()).config is made


def test_constructor_rerun_while_seeding(impl):
    """The graph's iteration runs ``__init__`` again on the same object: the
    rest of the first seeding goes into the new index, as attribute reads
    at each use say, and nothing is freed under the loop's feet."""
    Ext = impl.package.TreskExtension
    world = World(impl, {"a": [1.0], "b": [2.0], "c": [3.0]})
    a, b, c = (world.nodes[k] for k in "abc")

    def scenario():
        ext = new_instance(Ext)
        replaced = {}

        def nodes():
            yield a
            replaced["old"] = state_of(ext)["_candidate_ids"]
            Ext.__init__(ext, world.service, ListGraph([c]))
            yield b

        Ext.__init__(ext, world.service, SimpleNamespace(all_nodes=nodes))
        state = state_of(ext)
        assert replaced["old"] == {a.id} and state["_candidate_ids"] is not replaced["old"]
        assert state["_candidate_ids"] == {b.id, c.id}
        assert state["_node_lookup"] == {b.id: b, c.id: c}

    check_refcounts(world.refs(), scenario)


def test_reinit_starts_a_new_index(impl):
    Ext = impl.package.TreskExtension
    world = World(impl, {"a": [1.0], "b": [2.0]})
    ext = Ext(world.service, ListGraph([world.nodes["a"]]))
    object.__setattr__(ext, "_last_id", world.ids["a"])
    old = state_of(ext)
    config = impl.former.TreskConfig(seed_count=1)
    other = Sentinel("other service")
    assert ext.__init__(other, ListGraph([world.nodes["b"]]), config) is None
    new = state_of(ext)
    assert new["_service"] is other and new["_config"] is config and new["_last_id"] is None
    assert new["_candidate_ids"] == {world.ids["b"]} and new["_node_lookup"] == {
        world.ids["b"]: world.nodes["b"]}
    assert new["_candidate_ids"] is not old["_candidate_ids"]
    assert old["_candidate_ids"] == {world.ids["a"]}


# -- on_forget -------------------------------------------------------------

def forget_lines(k, *, was_last=False):
    lines = [
        "call iter(ids).__next__()",
        "get ext._candidate_ids",
        "get ext._candidate_ids.discard",
        f"call ext._candidate_ids.discard({k}.id)",
        "get ext._node_lookup",
        "get ext._node_lookup.pop",
        f"call ext._node_lookup.pop({k}.id, None)",
        "get ext._last_id",
        f"call ext._last_id.__eq__({k}.id)",
    ]
    return lines + (["set ext._last_id = None"] if was_last else [])


FORGET_LINES = [
    "call ids.__iter__()",
    *forget_lines("a"),
    *forget_lines("b", was_last=True),
    *forget_lines("x"),
    "call iter(ids).__next__()",
]


@pytest.mark.parametrize("fault", FAULTS, ids=FAULT_IDS)
def test_on_forget_order_state_and_every_fault(impl, fault):
    Ext = impl.package.TreskExtension
    world = World(impl, {"a": [1.0], "b": [0.0, 1.0], "c": [2.0]})
    ids = world.ids

    def setup(rec):
        cls = rec.extension_class(Ext, wrap=("_candidate_ids", "_node_lookup", "_last_id"))
        ext = cls(world.service, memory_graph(*world.nodes.values()), world.config)
        ext._last_id = ids["b"]
        state = state_of(ext)
        forget = [rec.wrap(ids["a"], "a.id"), rec.wrap(ids["b"], "b.id"),
                  rec.wrap(world.forgotten, "x.id")]
        return SimpleNamespace(ext=ext, ids=rec.wrap(forget, "ids"), before=state)

    def act(env):
        return Ext.on_forget(env.ext, env.ids)

    def check(out):
        assert out.logs == []
        if out.clean:
            assert out.exc is None and out.result is None
            assert out.lines == FORGET_LINES
        else:
            assert out.propagated
            assert out.lines == out.clean_lines[: out.at]
        expected_ids = set(ids.values())
        expected_lookup = {node.id: node for node in world.nodes.values()}
        last = ids["b"]
        for kind, label, *rest in out.events[: len(out.done)]:
            if (kind, label) == ("call", "ext._candidate_ids.discard"):
                expected_ids.discard(unwrap(rest[0][0]))
            elif (kind, label) == ("call", "ext._node_lookup.pop"):
                expected_lookup.pop(unwrap(rest[0][0]), None)
            elif (kind, label) == ("set", "ext"):
                last = rest[1]
        state, before = out.state, out.env.before
        for name in ("_service", "_config", "_candidate_ids", "_node_lookup"):
            assert state[name] is before[name], name
        assert state["_last_id"] is last
        assert state["_candidate_ids"] == expected_ids
        assert state["_node_lookup"] == expected_lookup
        if out.clean:
            assert expected_ids == {ids["c"]} and last is None

    sweep(setup, act, check, fault=fault, refs=world.refs())


# registered ids, the previous id, what to forget, ids left, previous id after
FORGET_CASES = [
    ("nothing", "ab", "b", [], "ab", "b"),
    ("unknown-ids", "ab", "b", ["x", "y"], "ab", "b"),
    ("the-previous-node-without-embedding", "ab", "z", ["z"], "ab", None),
    ("twice", "ab", "b", ["a", "a"], "b", "b"),
    ("a-string-is-its-characters", ["a", "b", "ab"], "ab", "ab", ["ab"], "ab"),
    ("a-generator", "abc", "c", lambda: (k for k in "ca"), "b", None),
]


@pytest.mark.parametrize(
    "registered, last, forget, left, last_after",
    [row[1:] for row in FORGET_CASES],
    ids=[row[0] for row in FORGET_CASES],
)
def test_on_forget_cases(impl, registered, last, forget, left, last_after):
    nodes = [MemoryNode(i, "", [1.0]) for i in registered]
    ext = impl.package.TreskExtension(None, memory_graph(*nodes))
    object.__setattr__(ext, "_last_id", last)
    assert ext.on_forget(forget() if callable(forget) else forget) is None
    state = state_of(ext)
    assert state["_candidate_ids"] == set(left)
    assert state["_node_lookup"] == {n.id: n for n in nodes if n.id in set(left)}
    assert state["_last_id"] == last_after


class RaisingEq:
    def __eq__(self, other):
        raise LookupError("cannot compare")

    __hash__ = object.__hash__


# what to forget (given the world and the extension), the previous id,
# expected exception, ids still registered (or how many)
FORGET_FAILURES = [
    ("not-iterable", lambda w, ext: None, Sentinel, TypeError, "ab"),
    ("unhashable-after-a-good-id", lambda w, ext: [w.ids["a"], []], Sentinel, TypeError, "b"),
    # The previous id's equality raises after the id left the set and the dict.
    ("equality-raises", lambda w, ext: [w.ids["a"]], RaisingEq, LookupError, "b"),
    # Forgetting the live set itself: the first id goes, then iteration fails.
    ("the-live-candidate-set", lambda w, ext: state_of(ext)["_candidate_ids"], Sentinel,
     RuntimeError, 1),
]


@pytest.mark.parametrize(
    "forget, make_last, raised, left",
    [row[1:] for row in FORGET_FAILURES],
    ids=[row[0] for row in FORGET_FAILURES],
)
def test_on_forget_failures(impl, forget, make_last, raised, left):
    world = World(impl, {"a": [1.0], "b": [2.0]})
    last = make_last()

    def scenario():
        ext = impl.package.TreskExtension(world.service, ListGraph(list(world.nodes.values())))
        object.__setattr__(ext, "_last_id", last)
        with pytest.raises(raised):
            ext.on_forget(forget(world, ext))
        state = state_of(ext)
        if isinstance(left, int):
            assert len(state["_candidate_ids"]) == left
            remaining = state["_candidate_ids"]
        else:
            remaining = {world.ids[k] for k in left}
            assert state["_candidate_ids"] == remaining
        assert state["_node_lookup"] == {
            n.id: n for n in world.nodes.values() if n.id in remaining}
        assert state["_last_id"] is last

    check_refcounts({**world.refs(), "last": last}, scenario)


def test_on_forget_reentered(impl):
    """Host code run by ``on_forget`` forgets other ids and rebuilds the
    extension in the middle of the loop; the loop goes on with whatever the
    attributes hold at each use."""
    Ext = impl.package.TreskExtension
    world = World(impl, {"a": [1.0], "b": [2.0], "c": [3.0], "d": [4.0]})
    a, b, c, d = (world.nodes[k] for k in "abcd")

    def scenario():
        ext = Ext(world.service, ListGraph([a, b, c, d]))

        class ForgetsOnCompare:
            def __eq__(self, other):
                object.__setattr__(ext, "_last_id", None)
                ext.on_forget([d.id])  # nested, before this id's test is over
                return False

            __hash__ = object.__hash__

        def ids():
            yield a.id
            Ext.__init__(ext, world.service, ListGraph([a, b, c, d]))
            object.__setattr__(ext, "_last_id", ForgetsOnCompare())
            yield b.id

        ext.on_forget(ids())
        state = state_of(ext)
        assert state["_candidate_ids"] == {a.id, c.id}
        assert state["_node_lookup"] == {a.id: a, c.id: c}
        assert state["_last_id"] is None

    check_refcounts(world.refs(), scenario)


class SetOfIds(set):
    pass


@pytest.mark.parametrize("make", [set, SetOfIds, frozenset],
                         ids=["set", "set-subclass", "frozenset"])
def test_on_forget_takes_a_set_valued_id_as_its_frozenset(impl, make):
    """``set.discard`` retries an unhashable set as the equal frozenset, so
    the registered frozenset goes from the index; the mapping's ``pop`` has
    no such retry and raises, as in the twin."""
    registered = [MemoryNode(frozenset({1, 2}), "", [1.0]), MemoryNode(3, "", [1.0])]
    ext = impl.package.TreskExtension(None, memory_graph(*registered))
    object.__setattr__(ext, "_last_id", 3)
    forgotten = make({1, 2})
    # What the interpreter's own set and dict do with that id.
    ids, lookup = {n.id for n in registered}, {n.id: n for n in registered}
    ids.discard(forgotten)
    try:
        lookup.pop(forgotten, None)
        raised = None
    except TypeError as exc:
        raised = str(exc)
    if raised is None:
        assert ext.on_forget([forgotten]) is None
    else:
        with pytest.raises(TypeError) as caught:
            ext.on_forget([forgotten])
        assert str(caught.value) == raised
    state = state_of(ext)
    assert state["_candidate_ids"] == ids == {3}
    assert state["_node_lookup"] == lookup
    assert state["_last_id"] == 3
