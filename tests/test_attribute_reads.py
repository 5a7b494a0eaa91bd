"""Attribute reads see exactly what the interpreter's reads would see, even
as the objects and their classes change between calls: the native module
remembers per type where attributes live, and must never answer from a
stale memory."""

from __future__ import annotations

from types import SimpleNamespace

import pytest


class Graph:
    def __init__(self):
        self.added = []

    def all_nodes(self):
        return []

    def has_node(self, node_id):
        return True

    def add_edge(self, edge):
        self.added.append(edge)


class DictNode(SimpleNamespace):
    """Attributes in an ordinary instance dictionary."""


class SlotNode:
    __slots__ = ("id", "content_embedding")


def slot_node(node_id):
    node = SlotNode()
    node.id, node.content_embedding = node_id, None
    return node


def chained(impl, first, second):
    """Ingest `first` then `second`; the ids the chain edge was built from."""
    f = impl.former
    graph = Graph()
    ext = impl.package.TreskExtension(None, graph, f.TreskConfig())
    ext.on_ingest(graph, first)
    ext.on_ingest(graph, second)
    edge = graph.added[-1]
    return edge.source_node, edge.target_node, ext._last_id


def reorder(node):
    # the same attributes, now in another order in the instance dictionary
    saved = dict(vars(node))
    vars(node).clear()
    for key in reversed(list(saved)):
        setattr(node, key, saved[key])


def test_reads_follow_changes_to_the_objects(impl):
    a = DictNode(id="a", content_embedding=None)
    b = DictNode(id="b", content_embedding=None)
    assert chained(impl, a, b) == ("a", "b", "b")
    reorder(a)
    b.id = "b2"
    assert chained(impl, a, b) == ("a", "b2", "b2")
    vars(a).clear()
    vars(a).update({"content_embedding": None, "pad": 0, "id": "a3"})
    assert chained(impl, a, b) == ("a3", "b2", "b2")
    del a.id
    with pytest.raises(AttributeError, match="'DictNode' object has no attribute 'id'"):
        chained(impl, a, b)


def test_reads_follow_changes_to_the_class(impl):
    class Node(DictNode):
        pass

    a, b = Node(id="a", content_embedding=None), Node(id="b", content_embedding=None)
    assert chained(impl, a, b) == ("a", "b", "b")
    # A data descriptor on the class now takes precedence over the instance.
    Node.id = property(lambda self: "p-" + vars(self)["id"])
    assert chained(impl, a, b) == ("p-a", "p-b", "p-b")
    del Node.id
    assert chained(impl, a, b) == ("a", "b", "b")


def test_slot_members_read_as_their_descriptors_would(impl):
    a, b = slot_node("a"), slot_node("b")
    assert chained(impl, a, b) == ("a", "b", "b")
    b.id = "b2"
    assert chained(impl, a, b) == ("a", "b2", "b2")
    del b.id
    with pytest.raises(AttributeError, match="SlotNode' object has no attribute 'id'"):
        chained(impl, a, b)
