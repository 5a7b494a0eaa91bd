"""Attribute reads of every shape of object, native against the twin.

The native module reads host attributes past the generic lookup where it
can (``__slots__`` members at their offset, instance dictionaries directly,
what it learnt of a type remembered by the type's version tag).  Each of
those reads must give what ``getattr`` gives: the same value, or the same
exception with the same message, and never a read outside the object.

Three parts:

- A generated population (``World``): the graph, its nodes and edges with
  their relationship and weight records, the config, the service, the
  ingest result, the stand-in for ``RelationshipType`` and a subclass of
  ``TreskExtension`` whose own state is read, each an instance of a class
  drawn from many shapes (instance dictionaries inline or materialised,
  replaced or subclassed, with keys equal to the name but not it; the
  dictionary of a namespace, of an exception, of a tuple subclass;
  ``__slots__`` alone or with ``__dict__``; slots
  inherited or aliased from a base; member descriptors of unrelated classes
  or of a subclass; classes built from a copy of another class's namespace;
  properties, ``__getattribute__``, ``__getattr__``; class-level values;
  descriptors that start without ``__set__`` and may gain it).  A seeded
  script runs the module's operations over it on both implementations and
  changes the population between and during operations (descriptor classes
  gaining or losing ``__set__``/``__delete__``, descriptors and objects
  getting another ``__class__``, class attributes replaced, dictionaries
  rebuilt...).  After every step the result, the escaped exception (with
  the name and object an AttributeError carries), the log records, the
  reads and calls the population saw, the graph and the extension's state
  must be the same.  Each batch of seeds runs in a child
  interpreter, so a crash is a failure with the seed that caused it.

  Knobs: ``TRESK_READS_SEEDS`` (seeds in all; default 400, 100 with an ASan
  build), ``TRESK_READS_ONLY=12,40`` (just those seeds).  A failure names
  its seed and the first step that differs.

- A table of member descriptors applied to objects they do not belong to,
  each case in a child interpreter, with the descriptor's own TypeError
  expected (and two cases where the member does apply).

- A table of descriptors that become data descriptors after the holding
  class's version tag was taken, for host objects and for the extension's
  own state, between operations and in the middle of one.
"""

from __future__ import annotations

import ast
import dataclasses
import difflib
import gc
import os
import random
import sys
from enum import Enum
from pathlib import Path
from types import SimpleNamespace

import pytest
from velmo.core.edge import RelationshipType
from velmo.core.graph import MemoryGraph

from support import capture, load_impl, restart_edge_numbering, run_snippet
from test_attribute_reads import Graph, chained

TESTS_DIR = Path(__file__).resolve().parent
ASAN = os.environ.get("VELMO_TRESK_BUILD", "").rstrip("/").endswith("asan")
SEEDS = int(os.environ.get("TRESK_READS_SEEDS") or (100 if ASAN else 400))
ONLY = [int(s) for s in os.environ.get("TRESK_READS_ONLY", "").split(",") if s.strip()]
BATCHES = 4
STEPS = 24

# -- the population -----------------------------------------------------------

# What the module reads of each kind of host object.
FIELDS = {
    "node": ("id", "content_embedding"),
    "edge": ("id", "source_node", "target_node", "relationship", "weight"),
    "relationship": ("type", "subtype", "description", "bidirectional"),
    "weight": ("current", "initial"),
    "config": ("similarity_threshold", "max_semantic_edges_per_node", "temporal_chain",
               "seed_count", "max_iterations", "coverage_gossip_weight"),
    "graph": ("all_nodes", "has_node", "add_edge", "get_edge_between", "get_edges_for_node",
              "remove_edge"),
    "service": ("find_similar",),
    "result": ("created", "evicted_edge_ids"),
    "kinds": ("TEMPORAL", "SEMANTIC"),
    "ext": ("_service", "_config", "_last_id", "_candidate_ids", "_node_lookup"),
}
# Values that belong to one object and may not be shared through its class.
OWN = {"id", "source_node", "target_node", "relationship", "weight", "created",
       "evicted_edge_ids"}
METHODS = set(FIELDS["graph"]) | set(FIELDS["service"])
# What a decoy of a host method answers.
DECOY_ANSWERS = {"all_nodes": [], "has_node": False, "get_edge_between": None,
                 "get_edges_for_node": [], "find_similar": []}

EMBEDDINGS = ([1.0, 0.0], [0.6, 0.8], [0.0, 1.0], None)
SUBTYPES = ("auto_discovered", "auto_discovered", "auto_discovered/x", "manual", None,
            "auto_chain")
SIMILARITIES = (0.3, 0.6, 0.8, 0.95, 1.0, "0.9")
MISSING = object()


def choose(rnd, weights):
    """One key of ``weights`` (key -> relative weight)."""
    keys = list(weights)
    return rnd.choices(keys, [weights[k] for k in keys])[0]


def decoy_of(value):
    """Another value of the same sort: what a descriptor in the way serves,
    so that a read answered from the wrong place shows in what follows."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value + 1
    if isinstance(value, float):
        return round(1.0 - value, 3)
    if isinstance(value, str):
        return value + "~"
    if isinstance(value, Enum):
        return RelationshipType.TEMPORAL if value is RelationshipType.SEMANTIC else RelationshipType.SEMANTIC
    if value is None:
        return [1.0, 0.0]
    if isinstance(value, list):
        return None if value and isinstance(value[0], float) else []
    if isinstance(value, set):
        return set()
    if isinstance(value, dict):
        return {}
    return None


class ClassInfo:
    """A generated class and how each field is kept by its instances."""

    def __init__(self, role, name, cls, storage, kind):
        self.role, self.name, self.cls, self.storage, self.kind = role, name, cls, storage, kind
        self.sub = None          # subclass whose own slot a base field's descriptor reads
        self.sub_slot = None
        self.spare = None        # a base's member descriptor some field is read through
        self.sibling = None      # same layout, another view of the fields (for __class__)
        self.saved = {}          # class attributes replaced by mutations: name -> value

    @property
    def has_dict(self):
        return self.cls.__dictoffset__ != 0


class Lens:
    """A descriptor in a class's way: it starts without ``__set__`` (an
    instance's own entry wins over it) and may gain ``__set__`` or
    ``__delete__``, or be given the class of a data descriptor, later; the
    holding class keeps its version tag through all of that."""

    def __init__(self, world, holder, field):
        label = f"{holder}.{field}"

        def get(desc, obj, owner=None):
            if obj is None:
                return desc
            world.event(f"lens-get {label}")
            value = world.decoys.get(id(obj), {}).get(field, MISSING)
            if value is MISSING:
                raise AttributeError(f"lens {label} has nothing")
            return value

        def set_(desc, obj, value):
            world.event(f"lens-set {label} = {world.show(value)}")
            world.decoys.setdefault(id(obj), {})[field] = value

        def delete(desc, obj):
            world.event(f"lens-del {label}")
            world.decoys.setdefault(id(obj), {}).pop(field, None)

        self.set, self.delete = set_, delete
        self.plain = type("Lens", (), {"__get__": get})
        self.data = type("Lens", (), {"__get__": get, "__set__": set_, "__delete__": delete})
        self.descriptor = self.plain()
        self.label = label


class DictWithHooks(dict):
    """An instance dictionary of a dict subclass: the generic lookup reads
    it as a dict and never calls these."""

    world = None

    def __getitem__(self, key):
        self.world.event(f"dict-getitem {key}")
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        self.world.event(f"dict-contains {key}")
        return dict.__contains__(self, key)

    def get(self, key, default=None):
        self.world.event(f"dict-get {key}")
        return dict.get(self, key, default)

    def __missing__(self, key):
        self.world.event(f"dict-missing {key}")
        raise KeyError(key)


class EqualKey(str):
    """An instance dictionary's key equal to a field's name but not the
    interned name itself, with an ``__eq__`` of its own (not recorded: how
    often it is asked is the interpreter's business, its specialising
    attempts look names up too)."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


class World:
    """One implementation and its own copy of the population of one seed."""

    def __init__(self, impl_name, seed):
        self.impl = load_impl(impl_name)
        self.former = self.impl.former
        self.rnd = random.Random(seed)
        self.answers = random.Random(seed * 7919 + 17)  # the service's answers
        self.live = False
        self.events = []
        self.pending = None          # (event number, mutation) to fire in the next operation
        self.labels = {}             # id(obj) -> label
        self.roles = {}              # id(obj) -> role
        self.objects = []            # (obj, ClassInfo or None), every shaped object, in order
        self.values = {}             # id(obj) -> {field: value} the object holds
        self.decoys = {}             # id(obj) -> {field: value} served by a lens in the way
        self.classes = {role: [] for role in FIELDS}
        self.lenses = []
        self.numbers = {}
        self.core = MemoryGraph()
        self.nodes = []
        self.ext = None
        self.dict_class = type("DictWithHooks", (DictWithHooks,), {"world": self})
        self.saved_module = {}

    # -- reporting what the population sees ------------------------------
    def event(self, text):
        if not self.live:
            return
        self.events.append(text)
        if self.pending is not None and len(self.events) == self.pending[0]:
            _, mutation = self.pending
            self.pending = None
            self.events.append(f"(mutation during the operation: {mutation})")
            self.live = False
            try:
                self.mutate(mutation)
            finally:
                self.live = True

    def label(self, obj):
        return self.labels.get(id(obj), f"<{type(obj).__name__}>")

    def new_label(self, prefix):
        n = self.numbers.get(prefix, 0) + 1
        self.numbers[prefix] = n
        return f"{prefix}{n}"

    def show(self, value, depth=0):
        """Short, address-free text for a value."""
        if id(value) in self.labels:
            return self.labels[id(value)]
        if value is None or isinstance(value, (bool, int, float, Enum)):
            return repr(value)
        if isinstance(value, str):
            return repr(str(value))
        if depth > 2:
            return "..."
        if isinstance(value, (list, tuple)):
            inner = ", ".join(self.show(v, depth + 1) for v in value)
            return f"[{inner}]" if isinstance(value, list) else f"({inner})"
        if isinstance(value, (set, frozenset)):
            return "{" + ", ".join(sorted(self.show(v, depth + 1) for v in value)) + "}"
        if isinstance(value, dict):
            return "{" + ", ".join(sorted(f"{self.show(k, depth + 1)}: {self.show(v, depth + 1)}"
                                          for k, v in value.items())) + "}"
        if callable(value) and hasattr(value, "__qualname__"):
            return f"<fn {value.__qualname__}>"
        return f"<{type(value).__name__}>"

    def render(self, value, depth=0):
        """A value with the fields of every shaped object in it, as
        ``getattr`` reads them now."""
        role = self.roles.get(id(value))
        if role is None or depth > 2:
            if isinstance(value, (list, tuple)) and depth <= 2:
                return [self.render(v, depth + 1) for v in value]
            if dataclasses.is_dataclass(value) and not isinstance(value, type) and depth <= 2:
                return (type(value).__name__, {f.name: self.render(getattr(value, f.name), depth + 1)
                                               for f in dataclasses.fields(value)})
            return self.show(value)
        fields = {}
        for name in FIELDS[role]:
            if name in METHODS:
                continue
            try:
                fields[name] = self.render(getattr(value, name), depth + 1)
            except Exception as exc:  # noqa: BLE001 - the failure is the value
                fields[name] = f"! {type(exc).__name__}: {exc}"
        return (self.labels[id(value)], type(value).__name__, fields)

    # -- classes -----------------------------------------------------------
    def foreign_descriptor(self, field):
        """A member descriptor of an unrelated ``__slots__`` class."""
        rnd = self.rnd
        slots = rnd.choice([("x", "y"), ("x",), (field,), ("a", "b", "c")])
        other = type(rnd.choice(["Other", "Record", "Node"]), (), {"__slots__": slots})
        return other.__dict__[rnd.choice(slots)]

    def pick_storage(self, role, field, kind):
        weights = {"inst": 8, "property": 1, "lens": 3, "getattr": 1, "foreign": 0.25}
        if field not in OWN:
            weights["class"] = 6 if field in METHODS else 1
        if kind == "slot_base":
            weights["alias"] = 1
        if kind not in ("slots", "tuple"):
            weights["foreign_sub"] = 0.25
        if role == "ext":
            weights = {"inst": 8, "property": 1, "lens": 4}
            if kind == "slot_base":
                weights["alias"] = 1
        return choose(self.rnd, weights)

    def make_class(self, role, name):
        rnd = self.rnd
        fields = FIELDS[role]
        if role == "ext":
            kind = choose(rnd, {"plain": 4, "slots": 2, "slot_base": 1})
        else:
            kind = choose(rnd, {"plain": 4, "slots": 2, "slots_dict": 2, "namespace": 2,
                                "exception": 1, "tuple": 1, "slot_base": 1, "copied": 0.3})
        if kind == "copied":
            return self.make_copied_class(role, name)
        storage = {f: self.pick_storage(role, f, kind) for f in fields}
        base = self.former.TreskExtension if role == "ext" else object
        bases = (base,)
        ns = {"__repr__": self._repr}
        slot_fields = [f for f in fields if storage[f] == "inst"]
        spare = None
        if kind == "slots":
            ns["__slots__"] = tuple(slot_fields)
        elif kind == "slots_dict":
            ns["__slots__"] = tuple(f for f in slot_fields if rnd.random() < 0.5) + ("__dict__",)
        elif kind == "namespace":
            bases = (SimpleNamespace,)
        elif kind == "exception":
            bases = (Exception,)    # a dictionary at a fixed offset, and replaceable
        elif kind == "tuple":
            bases = (tuple,)        # variable-sized: items of its own, the dictionary kept apart
        elif kind == "slot_base":
            inherited = tuple(f for f in slot_fields if rnd.random() < 0.6)
            slot_base = type(name + "Base", bases, {"__slots__": inherited + ("spare",)})
            bases = (slot_base,)
            spare = slot_base.__dict__["spare"]
        aliases = [f for f in fields if storage[f] == "alias"]
        for extra in aliases[1:]:  # one spare slot to read a field through
            storage[extra] = "inst"
        for f in fields:
            how = storage[f]
            if how == "property":
                ns[f] = self._property(name, f)
            elif how == "lens":
                lens = Lens(self, name, f)
                self.lenses.append(lens)
                ns[f] = lens.descriptor
            elif how == "class":
                ns[f] = self._class_value(role, f, name)
            elif how == "alias":
                ns[f] = spare
            elif how == "foreign":
                ns[f] = self.foreign_descriptor(f)
        if "getattr" in storage.values() or rnd.random() < 0.1:
            ns["__getattr__"] = self._getattr_hook(name)
        if rnd.random() < 0.15:
            ns["__getattribute__"] = self._getattribute(name, fields)
        cls = type(name, bases, ns)
        info = ClassInfo(role, name, cls, storage, kind)
        info.spare = spare
        subs = [f for f in fields if storage[f] == "foreign_sub"]
        if subs:
            # The descriptor of a subclass's own slot, set on the base: it
            # applies to instances of the subclass only.
            info.sub = type(name, (cls,), {"__slots__": ("own",)})
            info.sub_slot = info.sub.__dict__["own"]
            for f in subs:
                setattr(cls, f, info.sub_slot)
            for f in subs[1:]:
                storage[f] = "foreign"
        info.sibling = type(name, (cls,), {"__slots__": (), **self._sibling_view(name, fields)})
        self.classes[role].append(info)
        return info

    def make_copied_class(self, role, name):
        """A class made from a copy of another class's namespace: the
        member descriptors it holds are the other class's."""
        rnd = self.rnd
        fields = FIELDS[role]
        original = type(name, (), {"__slots__": fields, "__repr__": self._repr})
        ns = {k: v for k, v in vars(original).items()
              if k not in ("__slots__", "__dict__", "__weakref__")}
        bases = ()
        if rnd.random() < 0.5:
            # slots of its own where the original keeps its fields
            bases = (type("Pad", (), {"__slots__": tuple(f"p{i}" for i in range(len(fields)))}),)
        cls = type(name, bases, ns)
        info = ClassInfo(role, name, cls, {f: "foreign" for f in fields}, "copied")
        self.classes[role].append(info)
        return info

    def _repr(self, obj):
        return self.label(obj)

    def _property(self, holder, field):
        world = self

        def fget(obj):
            world.event(f"property-get {holder}.{field}")
            value = world.values.get(id(obj), {}).get(field, MISSING)
            if value is MISSING:
                raise AttributeError(f"property {holder}.{field} has nothing")
            return value

        def fset(obj, value):
            world.event(f"property-set {holder}.{field} = {world.show(value)}")
            world.values.setdefault(id(obj), {})[field] = value

        def fdel(obj):
            world.event(f"property-del {holder}.{field}")
            world.values.setdefault(id(obj), {}).pop(field, None)

        return property(fget, fset, fdel)

    def _decoy_property(self, holder, field):
        world = self

        def fget(obj):
            world.event(f"decoy-get {holder}.{field}")
            value = world.decoys.get(id(obj), {}).get(field, MISSING)
            if value is MISSING:
                raise AttributeError(f"decoy {holder}.{field} has nothing")
            return value

        return property(fget)

    def _getattr_hook(self, holder):
        world = self

        def __getattr__(obj, name):
            if name.startswith("__"):
                raise AttributeError(name)
            world.event(f"getattr-hook {holder}.{name}")
            value = world.values.get(id(obj), {}).get(name, MISSING)
            if value is MISSING:
                raise AttributeError(f"hook of {holder} has no {name}")
            return value

        return __getattr__

    def _getattribute(self, holder, fields):
        world = self
        watched = frozenset(fields)

        def __getattribute__(obj, name):
            if name in watched:
                world.event(f"getattribute {holder}.{name}")
            return object.__getattribute__(obj, name)

        return __getattribute__

    def _sibling_view(self, holder, fields):
        """Class attributes of a sibling class: another way to the fields."""
        rnd = self.rnd
        field = rnd.choice(fields)
        how = choose(rnd, {"none": 2, "decoy": 2, "lens": 2, "foreign": 1, "getattribute": 1})
        if how == "decoy":
            return {field: self._decoy_property(holder + "'", field)}
        if how == "lens":
            lens = Lens(self, holder + "'", field)
            self.lenses.append(lens)
            return {field: lens.descriptor}
        if how == "foreign":
            return {field: self.foreign_descriptor(field)}
        if how == "getattribute":
            return {"__getattribute__": self._getattribute(holder + "'", fields)}
        return {}

    def _class_value(self, role, field, holder):
        if field in METHODS:
            call = self.method(holder, field)

            def method(this, *args, **kwargs):
                return call(*args, **kwargs)

            method.__name__ = method.__qualname__ = field
            return method
        return self.field_value(role, field)

    # -- values --------------------------------------------------------------
    def method(self, owner, name, decoy=False):
        world = self
        tag = f"{owner}.{name}{'~' if decoy else ''}"

        def call(*args, **kwargs):
            shown = [world.show(a) for a in args]
            shown += [f"{k}={world.show(v)}" for k, v in kwargs.items()]
            world.event(f"call {tag}({', '.join(shown)})")
            if decoy:
                return DECOY_ANSWERS.get(name)
            if name == "find_similar":
                return world.find_similar(*args, **kwargs)
            return getattr(world.core, name)(*args)

        call.__name__ = name
        call.__qualname__ = tag
        return call

    def field_value(self, role, field):
        rnd = self.rnd
        if role == "node":
            return rnd.choice(EMBEDDINGS)
        if role == "relationship":
            return {"type": rnd.choice([RelationshipType.SEMANTIC] * 3 + [RelationshipType.TEMPORAL]),
                    "subtype": rnd.choice(SUBTYPES), "description": rnd.choice(["", "host"]),
                    "bidirectional": rnd.random() < 0.5}[field]
        if role == "weight":
            return rnd.choice([0.1, 0.5, 0.7, 0.85, 0.9, 0.95])
        if role == "config":
            return {"similarity_threshold": rnd.choice([0.0, 0.5, 0.9]),
                    "max_semantic_edges_per_node": rnd.choice([None, 0, 1, 2, 2, 3, True]),
                    "temporal_chain": rnd.choice([True, True, False, 1]),
                    "seed_count": rnd.choice([1, 5, 20]),
                    "max_iterations": rnd.choice([1, 3]),
                    "coverage_gossip_weight": rnd.choice([0.25, 0.5])}[field]
        if role == "kinds":
            return getattr(RelationshipType, field)
        raise AssertionError((role, field))

    def make(self, role, values, prefix):
        """A new object of one of the role's classes holding ``values``."""
        rnd = self.rnd
        if not self.classes[role] or rnd.random() < 0.15:
            self.make_class(role, role.capitalize() if role != "kinds" else "Kinds")
        info = rnd.choice(self.classes[role])
        cls = info.cls
        if info.sub is not None and rnd.random() < 0.5:
            cls = info.sub
        obj = cls.__new__(cls, ("t0", "t1")) if info.kind == "tuple" else cls.__new__(cls)
        self.register(obj, role, info, prefix)
        self.values[id(obj)] = dict(values)
        self.decoys[id(obj)] = {f: decoy_of(v) if f not in METHODS else self.method(
            self.labels[id(obj)], f, decoy=True) for f, v in values.items()}
        for field, value in values.items():
            try:
                self.store(obj, info, field, value)
            except (AttributeError, TypeError):
                pass  # a class changed under the role refuses it: the object goes without
        if info.kind == "copied" and cls.__bases__ != (object,):
            for i, slot in enumerate(cls.__bases__[0].__slots__):
                setattr(obj, slot, f"pad{i}")
        if info.has_dict:
            self.shake_dict(obj, rnd.random())
        return obj

    def register(self, obj, role, info, prefix):
        self.labels[id(obj)] = self.new_label(prefix)
        self.roles[id(obj)] = role
        self.objects.append((obj, info))

    def store(self, obj, info, field, value):
        how = info.storage.get(field)
        if how == "inst":
            object.__setattr__(obj, field, value)
        elif how == "lens":
            if info.has_dict:
                vars(obj)[field] = value      # the instance's own entry wins, for now
            else:
                self.decoys[id(obj)][field] = value
        elif how == "alias":
            info.spare.__set__(obj, value)
        elif how == "foreign_sub" and type(obj) is info.sub:
            info.sub_slot.__set__(obj, value)
        elif how == "class":
            self.values[id(obj)][field] = getattr(type(obj), field, None)
        # property and getattr: served from ``values``; foreign: unreachable

    def shake_dict(self, obj, roll):
        """Vary how an instance keeps its dictionary."""
        try:
            self._shake_dict(obj, roll)
        except (AttributeError, TypeError):
            pass  # a namespace's __dict__ cannot be replaced

    def _shake_dict(self, obj, roll):
        if roll < 0.2:
            vars(obj)                                   # materialised
        elif roll < 0.3:
            obj.__dict__ = dict(reversed(vars(obj).items()))
        elif roll < 0.36:
            obj.__dict__ = self.dict_class(vars(obj))
        elif roll < 0.42:
            d = vars(obj)
            for key in list(d):
                d[EqualKey(key)] = d.pop(key)
        elif roll < 0.48:
            d = vars(obj)
            for key in list(d):
                d["".join(list(key))] = d.pop(key)      # equal, not the interned name

    # -- the host ------------------------------------------------------------
    def find_similar(self, node, memories, *, top_k, threshold, exclude_self,
                     candidate_ids, node_lookup):
        r = self.answers
        if r.random() < 0.08:
            raise LookupError("search failed")
        picks = [r.choice(self.nodes) for _ in range(r.randrange(4))] if self.nodes else []
        if picks and r.random() < 0.2:
            picks[0] = node
        return [(c, r.choice(SIMILARITIES)) for c in picks]

    def new_node(self, in_graph=True):
        node_id = self.new_label("n")
        node = self.make("node", {"id": node_id, "content_embedding": self.rnd.choice(EMBEDDINGS)},
                         "node-")
        self.labels[id(node)] = f"<{node_id}>"
        self.nodes.append(node)
        if in_graph:
            self.core._nodes[node_id] = node
            self.core._incident[node_id] = {}
        return node

    def node_id(self, node):
        return self.values[id(node)]["id"]

    def host_edge(self):
        """An edge the host made, put straight into the graph's tables."""
        present = [n for n in self.nodes if self.node_id(n) in self.core._nodes]
        if len(present) < 2:
            return
        a, b = self.rnd.sample(present, 2)
        source, target = self.node_id(a), self.node_id(b)
        rel = self.make("relationship", {f: self.field_value("relationship", f)
                                         for f in FIELDS["relationship"]}, "rel")
        w = self.field_value("weight", "current")
        weight = self.make("weight", {"current": w, "initial": w}, "w")
        edge_id = self.new_label("h")
        edge = self.make("edge", {"id": edge_id, "source_node": source, "target_node": target,
                                  "relationship": rel, "weight": weight}, "edge-")
        self.labels[id(edge)] = f"<{edge_id}>"
        core = self.core
        if (source, target) not in core._by_pair:
            core._edges[edge_id] = edge
            core._by_pair[(source, target)] = edge_id
            core._incident[source][edge_id] = None
            core._incident[target][edge_id] = None

    def module_factories(self):
        """Stand-ins for the host names the former module calls."""
        world = self

        def factory(role, prefix, defaults):
            def make(**kwargs):
                values = {**defaults, **kwargs}
                if role == "edge":
                    values["id"] = world.new_label("new")
                shown = ", ".join(f"{k}={world.show(v)}" for k, v in kwargs.items())
                world.event(f"call {role}({shown})")
                obj = world.make(role, values, prefix)
                if role == "edge":
                    world.labels[id(obj)] = f"<{values['id']}>"
                return obj
            return make

        return {
            "MemoryEdge": factory("edge", "edge-", {}),
            "RelationshipMetadata": factory("relationship", "rel",
                                            {"subtype": None, "description": "",
                                             "bidirectional": False}),
            "WeightMetadata": factory("weight", "w", {"current": 0.5, "initial": 0.5}),
            "TreskIngestResult": lambda: world.make(
                "result", {"created": [], "evicted_edge_ids": []}, "result"),
        }

    def populate(self):
        rnd = self.rnd
        for role in FIELDS:
            if role != "ext":
                for _ in range(rnd.randint(1, 2)):
                    self.make_class(role, role.capitalize() if role != "kinds" else "Kinds")
        for _ in range(rnd.randrange(5)):
            self.new_node(in_graph=rnd.random() < 0.9)
        for _ in range(rnd.randrange(5)):
            self.host_edge()
        graph_methods = {f: None for f in FIELDS["graph"]}
        self.graphs = []
        for _ in range(rnd.randint(1, 2)):
            label = self.new_label("graph")
            view = self.make("graph", {f: self.method(label, f) for f in graph_methods}, "graph")
            self.labels[id(view)] = label
            self.graphs.append(view)
        self.service = self.make("service", {"find_similar": self.method("svc", "find_similar")},
                                 "svc")
        self.labels[id(self.service)] = "svc"
        self.configs = [self.make("config", {f: self.field_value("config", f)
                                             for f in FIELDS["config"]}, "config")
                        for _ in range(2)]
        # What the former module calls to make records and results.
        factories = self.module_factories()
        patched = {name: f for name, f in factories.items() if rnd.random() < 0.6}
        if rnd.random() < 0.5:
            patched["RelationshipType"] = self.make(
                "kinds", {f: self.field_value("kinds", f) for f in FIELDS["kinds"]}, "kinds")
        for name, value in patched.items():
            self.saved_module[name] = getattr(self.former, name)
            setattr(self.former, name, value)
        ext_class = None if rnd.random() < 0.15 else self.make_class("ext", "Ext")
        self.ext_class = ext_class
        return ext_class

    def restore_module(self):
        for name, value in self.saved_module.items():
            setattr(self.former, name, value)
        self.saved_module.clear()

    def construct(self, service, graph, config):
        info = self.ext_class
        cls = self.former.TreskExtension if info is None else info.cls
        ext = cls.__new__(cls)
        self.register(ext, "ext", info, "ext")
        self.labels[id(ext)] = "ext"
        self.values[id(ext)] = {}
        self.decoys[id(ext)] = {"_service": self.method("svc", "find_similar", decoy=True),
                                "_config": self.configs[1], "_last_id": "n1~",
                                "_candidate_ids": set(), "_node_lookup": {}}
        self.ext = ext
        ext.__init__(service, graph, config)
        if info is not None and info.has_dict and self.rnd.random() < 0.3:
            self.shake_dict(ext, self.rnd.random())
        return ext

    # -- changes to the population ---------------------------------------------
    MUTATIONS = {"lens_set": 4, "lens_delete": 2, "lens_plain": 1, "lens_reclass": 3,
                 "reclass": 2, "shake_dict": 2, "del_field": 1, "set_field": 2,
                 "class_decoy": 1, "class_restore": 1, "class_foreign": 0.4}

    def mutate(self, kind):
        rnd = self.rnd
        if kind.startswith("lens"):
            if not self.lenses:
                return
            lens = rnd.choice(self.lenses)
            if kind == "lens_set":
                lens.plain.__set__ = lens.set
            elif kind == "lens_delete":
                lens.plain.__delete__ = lens.delete
            elif kind == "lens_plain":
                for name in ("__set__", "__delete__"):
                    if name in vars(lens.plain):
                        delattr(lens.plain, name)
            else:
                d = lens.descriptor
                d.__class__ = lens.data if type(d) is lens.plain else lens.plain
            return
        if kind.startswith("class"):
            infos = [i for role in FIELDS for i in self.classes[role]]
            if not infos:
                return
            info = rnd.choice(infos)
            field = rnd.choice(FIELDS[info.role])
            if kind == "class_restore":
                if info.saved:
                    field = rnd.choice(sorted(info.saved))
                    original = info.saved.pop(field)
                    if original is MISSING:
                        delattr(info.cls, field)
                    else:
                        setattr(info.cls, field, original)
                return
            info.saved.setdefault(field, vars(info.cls).get(field, MISSING))
            if kind == "class_decoy":
                setattr(info.cls, field, self._decoy_property(info.name, field))
            else:
                setattr(info.cls, field, self.foreign_descriptor(field))
            return
        if not self.objects:
            return
        obj, info = rnd.choice(self.objects)
        role = self.roles[id(obj)]
        field = rnd.choice(FIELDS[role])
        try:
            if kind == "reclass":
                if info is not None and info.sibling is not None:
                    obj.__class__ = info.cls if type(obj) is info.sibling else info.sibling
            elif kind == "shake_dict":
                if type(obj).__dictoffset__ != 0:
                    self.shake_dict(obj, rnd.random() * 0.5)
            elif kind == "del_field":
                delattr(obj, field)
            elif kind == "set_field":
                try:
                    current = getattr(obj, field)
                except Exception:  # noqa: BLE001 - then any value will do
                    current = None
                setattr(obj, field, decoy_of(current) if field not in METHODS
                        else self.method(self.labels[id(obj)], field, decoy=True))
        except (AttributeError, TypeError) as exc:
            # the change itself may be refused (layouts differ, a foreign
            # member, a read-only view): both sides refuse it alike
            self.events.append(f"(mutation {kind} refused: {type(exc).__name__})")


# -- one seed ---------------------------------------------------------------------

def exc_view(world, exc, depth=0):
    """An exception as text: its type and message, for an AttributeError
    the name and object the lookup gave it too, and its context."""
    if exc is None or depth > 3:
        return None
    view = (type(exc).__name__, str(exc), exc_view(world, exc.__context__, depth + 1))
    if isinstance(exc, AttributeError):
        view += (exc.name, world.show(exc.obj))
    return view


def play(impl_name, seed):
    """The scenario of ``seed`` on one implementation: one record per step."""
    world = World(impl_name, seed)
    rnd = world.rnd
    records = []
    capture.clear()
    restart_edge_numbering(1)
    try:
        world.populate()

        def run(description, action):
            world.events = []
            capture.clear()
            world.live = True
            result = exc = None
            try:
                result = action()
            except Exception as e:  # noqa: BLE001 - compared with the twin's
                exc = e
            finally:
                world.live = False
                world.pending = None
            records.append({
                "step": description,
                "result": world.render(result),
                "exception": exc_view(world, exc),
                "logs": [(e.levelname, e.message, exc_view(world, e.exc)) for e in capture.take()],
                "events": world.events,
                "graph": sorted((world.show(k), world.render(e))
                                for k, e in world.core._edges.items()),
                "pairs": sorted(map(world.show, world.core._by_pair)),
                "state": state_view(world),
            })

        config = rnd.choice(world.configs[:1] * 4 + [None, "real"])
        if config == "real":
            config = world.former.TreskConfig(max_semantic_edges_per_node=2)
        run("construct", lambda: world.construct(world.service, rnd.choice(world.graphs), config))
        if world.ext is None:
            return records
        ops = {"ingest": 6, "batch": 2, "forget": 2, "cap": 1.5, "connected": 0.5,
               "context": 1, "config": 0.5, "host_edge": 1, "mutate": 4, "during": 3}
        for _ in range(STEPS):
            op = choose(rnd, ops)
            ext, graph = world.ext, rnd.choice(world.graphs)
            if op == "during":
                world.pending = (rnd.randint(1, 12), choose(rnd, World.MUTATIONS))
                op = choose(rnd, {"ingest": 4, "batch": 1, "forget": 1, "cap": 1, "context": 1})
                note = f" with {world.pending[1]} at event {world.pending[0]}"
            else:
                note = ""
            if op == "ingest":
                node = pick_node(world)
                run(f"on_ingest({world.show(node)}){note}", lambda: ext.on_ingest(graph, node))
            elif op == "batch":
                nodes = [pick_node(world) for _ in range(rnd.randrange(4))]
                run(f"on_ingest_batch({world.show(nodes)}){note}",
                    lambda: ext.on_ingest_batch(graph, nodes))
            elif op == "forget":
                ids = [world.node_id(n) for n in rnd.sample(world.nodes, min(len(world.nodes), 2))]
                ids += rnd.choice([[], ["unknown"]])
                run(f"on_forget({ids}){note}", lambda: ext.on_forget(ids))
            elif op == "cap":
                ids = [world.node_id(n) for n in world.nodes] or ["a", "b"]
                a, b = rnd.choice(ids), rnd.choice(ids)
                sim = rnd.choice([0.5, 0.8, 0.92, 0.99])
                result = world.former.TreskIngestResult()
                run(f"_enforce_cap({a}, {b}, {sim}){note}",
                    lambda: (type(ext)._enforce_cap(ext, graph, a, b, sim, result), result))
            elif op == "connected":
                ids = [world.node_id(n) for n in world.nodes] or ["a"]
                a, b = rnd.choice(ids), rnd.choice(ids)
                run(f"_are_connected({a}, {b})",
                    lambda: world.former.TreskExtension._are_connected(graph, a, b))
            elif op == "context":
                limit = rnd.choice([0, 3, 100, 7.5])
                run(f"retrieval_context({limit}){note}", lambda: ext.retrieval_context(limit))
            elif op == "config":
                run("config", lambda: ext.config)
            elif op == "host_edge":
                run("host adds an edge", world.host_edge)
            else:
                kind = choose(rnd, World.MUTATIONS)
                run(f"mutate: {kind}", lambda: world.mutate(kind))
        return records
    finally:
        world.live = False
        world.restore_module()


def pick_node(world):
    if world.nodes and world.rnd.random() < 0.25:
        return world.rnd.choice(world.nodes)
    return world.new_node(in_graph=world.rnd.random() < 0.9)


def state_view(world):
    """The extension's state as ``getattr`` reads it, and its instance
    dictionary as it is."""
    ext = world.ext
    if ext is None:
        return None
    view = {}
    for name in FIELDS["ext"]:
        try:
            view[name] = world.show(getattr(ext, name))
        except Exception as exc:  # noqa: BLE001
            view[name] = f"! {type(exc).__name__}: {exc}"
    if type(ext).__dictoffset__ != 0:
        view["__dict__"] = world.show(dict(object.__getattribute__(ext, "__dict__")))
    return view


def compare_seed(seed):
    """None when both implementations played ``seed`` alike, else a report
    of the first step where they differ."""
    native = play("native", seed)
    twin = play("twin", seed)
    for i, (n, t) in enumerate(zip(native, twin)):
        if n == t:
            continue
        lines = [f"seed {seed}, step {i}: {t['step']}",
                 "steps before: " + "; ".join(r["step"] for r in twin[max(0, i - 4):i])]
        for key in t:
            if n[key] == t[key] or key == "step":
                continue
            if key == "events":
                lines.append("events (- twin, + native):")
                lines += list(difflib.unified_diff(t[key], n[key], lineterm="", n=2))[2:40]
            else:
                lines.append(f"{key}:\n  twin:   {str(t[key])[:700]}\n  native: {str(n[key])[:700]}")
        return "\n".join(lines)
    if len(native) != len(twin):
        return f"seed {seed}: {len(native)} steps, twin {len(twin)}"
    return None


def run_seeds(seeds):
    """Entry of the child interpreter: plays the seeds, one line each."""
    import faulthandler
    faulthandler.enable()
    capture.install()
    for seed in seeds:
        print(f"BEGIN {seed}", flush=True)
        report = compare_seed(seed)
        if report is not None:
            print("FAIL " + repr(report), flush=True)
    print("END", flush=True)


def crash_digest(stderr):
    """The lines of a dead child's report that say what happened and where:
    the sanitizer's or the interpreter's headline, the native frames and the
    Python frames."""
    keep = ("ERROR:", "SUMMARY:", "runtime error", "Fatal Python error", "READ of size",
            "WRITE of size", " in tresk::", 'File "')
    lines = [line for line in stderr.splitlines() if any(k in line for k in keep)]
    return "\n".join(lines[:30] or stderr.splitlines()[-25:])


def batch_seeds(batch):
    seeds = ONLY or range(SEEDS)
    return [s for i, s in enumerate(seeds) if i % BATCHES == batch]


@pytest.mark.parametrize("batch", range(BATCHES))
def test_population_reads_as_the_twin_does(batch):
    """Each batch of seeds in a child interpreter; after a crash the rest
    of the batch runs in a new one, so every failing seed is named."""
    try:
        load_impl("native")  # an unimportable build is reported here, not by the child
    except Exception as exc:
        message = f"cannot import the native module: {exc!r}"
        if os.environ.get("TRESK_ALLOW_NO_NATIVE") == "1":
            pytest.skip(message)
        pytest.fail(message, pytrace=False)
    todo = batch_seeds(batch)
    failures = []
    restarts = 0
    while todo:
        proc = run_snippet(f"import test_read_shapes\ntest_read_shapes.run_seeds({todo!r})\n",
                           prepend=[TESTS_DIR], check=False, timeout=600)
        begun = None
        for line in proc.stdout.splitlines():
            if line.startswith("BEGIN "):
                begun = int(line[6:])
            elif line.startswith("FAIL "):
                failures.append(ast.literal_eval(line[5:]))
        if proc.returncode == 0 and proc.stdout.rstrip().endswith("END"):
            break
        failures.append(f"seed {begun}: the child died (exit {proc.returncode})\n"
                        + crash_digest(proc.stderr))
        if begun is None or restarts >= 10:
            failures.append("the rest of the batch was not run")
            break
        restarts += 1
        todo = todo[todo.index(begun) + 1:]
    if failures:
        pytest.fail(f"{len(failures)} seed(s) differ from the twin "
                    f"(rerun one with TRESK_READS_ONLY=<seed>):\n\n" + "\n\n".join(failures),
                    pytrace=False)


# -- members applied to objects they do not belong to -------------------------------

class Other:
    """An unrelated ``__slots__`` class whose members are borrowed below:
    ``x`` sits right after the object header, ``y`` one pointer further."""

    __slots__ = ("x", "y")


def outcome(action, after=lambda: None):
    """What ``action()`` gave (its repr, or the escaped exception) and what
    ``after()`` then finds."""
    try:
        got = ("returned", repr(action()))
    except Exception as exc:  # noqa: BLE001 - compared with the expected text
        got = ("raised", f"{type(exc).__name__}: {exc}")
    return got + (after(),)


def last_id_after_ingest(impl, node):
    """on_ingest of a node without an embedding reads its id once, to keep
    it as ``_last_id``; the outcome, and the repr of ``_last_id`` after."""
    ext = impl.package.TreskExtension(None, Graph(), impl.former.TreskConfig())
    return outcome(lambda: ext.on_ingest(Graph(), node) and None, lambda: repr(ext._last_id))


def kept_refcount(value, action):
    """``action()``'s outcome, and whether ``value``'s count is back where
    it was once everything the action made is gone."""
    before = sys.getrefcount(value)
    got = action()
    gc.collect()
    return got, sys.getrefcount(value) == before


def foreign_on_plain_class(impl, member):
    class Node:
        id = Other.__dict__[member]
        content_embedding = None

    node = Node()
    node.pad = "neighbour"  # an inline value next to the header
    return last_id_after_ingest(impl, node)


def foreign_over_own_slots(impl):
    class Node:
        __slots__ = ("a", "b")
        id = Other.__dict__["x"]
        content_embedding = None

    node = Node()
    node.a, node.b = "neighbour-a", "neighbour-b"
    return last_id_after_ingest(impl, node)


def copied_namespace(impl, padded):
    class Record:
        __slots__ = ("id",)
        content_embedding = None

    namespace = {k: v for k, v in vars(Record).items() if k != "__slots__"}

    class Pad:
        __slots__ = ("p",)

    copy = type("Record", (Pad,) if padded else (), namespace)
    node = copy()
    if padded:
        node.p = "neighbour"
    return last_id_after_ingest(impl, node)


def subclass_member(impl, on_subclass):
    class Node:
        content_embedding = None

    class SlotNode(Node):
        __slots__ = ("own",)

    Node.id = SlotNode.__dict__["own"]
    if not on_subclass:
        return last_id_after_ingest(impl, Node())
    node = SlotNode()
    node.own = node_id = "own-" + "id"  # made here, not a shared constant
    return kept_refcount(node_id, lambda: last_id_after_ingest(impl, node))


def base_member_aliased(impl):
    class Base:
        __slots__ = ("spare",)

    class Node(Base):
        id = Base.__dict__["spare"]
        content_embedding = None

    node = Node()
    node.spare = node_id = "spare-" + "id"
    return kept_refcount(node_id, lambda: last_id_after_ingest(impl, node))


def graph_with_edge(former, edge_class=None, weight=None):
    """Nodes a and b, and one semantic edge a -> b of the extension's own
    subtype; a cap of 1 makes ``_enforce_cap`` weigh it."""
    from velmo.core.edge import MemoryEdge, RelationshipMetadata, WeightMetadata
    from velmo.core.graph import MemoryNode

    graph = MemoryGraph()
    graph.add_node(MemoryNode("a"))
    graph.add_node(MemoryNode("b"))
    relationship = RelationshipMetadata(type=RelationshipType.SEMANTIC, subtype="auto_discovered")
    if edge_class is None:
        edge = MemoryEdge(source_node="a", target_node="b", relationship=relationship,
                          weight=weight or WeightMetadata(current=0.2, initial=0.2), id="e1")
    else:
        edge = edge_class()
        edge.id, edge.source_node, edge.target_node = "e1", "a", "b"
        edge.weight = WeightMetadata(current=0.2, initial=0.2)
    graph.add_edge(edge)
    ext = former.TreskExtension(None, MemoryGraph(), former.TreskConfig(max_semantic_edges_per_node=1))
    return graph, ext


def foreign_edge_relationship(impl):
    class Edge:
        __slots__ = ("id", "source_node", "target_node", "weight")
        relationship = Other.__dict__["y"]  # where Edge keeps source_node

    f = impl.former
    graph, ext = graph_with_edge(f, edge_class=Edge)
    return outcome(lambda: ext._enforce_cap(graph, "a", "b", 0.9, f.TreskIngestResult()),
                   lambda: sorted(e.id for e in graph.edges()))


def foreign_weight_current(impl):
    class Weight:
        __slots__ = ("initial",)
        current = Other.__dict__["x"]  # where Weight keeps initial

    weight = Weight()
    weight.initial = 0.2
    f = impl.former
    graph, ext = graph_with_edge(f, weight=weight)
    return outcome(lambda: ext._enforce_cap(graph, "a", "b", 0.9, f.TreskIngestResult()),
                   lambda: sorted(e.id for e in graph.edges()))


def foreign_config_field(impl):
    class Config:
        __slots__ = ("pad",)
        seed_count = Other.__dict__["x"]  # where Config keeps pad
        max_iterations = 3
        coverage_gossip_weight = 0.25

    config = Config()
    config.pad = 4
    ext = impl.package.TreskExtension(None, Graph(), config)
    return outcome(lambda: ext.retrieval_context(5).seed_count)


def foreign_graph_method(impl):
    class ForeignGraph:
        all_nodes = Other.__dict__["y"]  # the first inline value

    graph = ForeignGraph()
    graph.pad = Graph().all_nodes
    return outcome(lambda: impl.package.TreskExtension(None, graph, None) and None)


def foreign_service_method(impl):
    """The search is read inside the handler that logs a failed search."""
    from velmo.core.graph import MemoryNode

    class Service:
        __slots__ = ("pad",)
        find_similar = Other.__dict__["y"]  # past the end of a Service

    service = Service()
    service.pad = None
    graph = MemoryGraph()
    graph.add_node(MemoryNode("a", "", [1.0, 0.0]))
    f = impl.former
    ext = f.TreskExtension(service, graph, f.TreskConfig(temporal_chain=False))
    capture.clear()
    return outcome(lambda: len(ext.on_ingest(graph, MemoryNode("b", "", [1.0, 0.0])).created),
                   lambda: [(e.levelname, e.message, f"{type(e.exc).__name__}: {e.exc}")
                            for e in capture.take()])


def foreign_own_state(impl, name, how):
    class Ext(impl.package.TreskExtension):
        pass

    ext = Ext(None, Graph(), None)
    member = Other.__dict__["x" if name == "_last_id" else "y"]
    if how == "class attribute":
        setattr(Ext, name, member)
    else:
        ext.__class__ = type("ExtForeign", (Ext,), {name: member})
    if name == "_config":
        return outcome(lambda: ext.retrieval_context(5))
    return outcome(lambda: ext.on_forget(["a"]))


def doesnt_apply(name, owner, holder):
    return f"TypeError: descriptor '{name}' for '{owner}' objects doesn't apply to a '{holder}' object"


def raised(text, after=None):
    return ("raised", text, after)


# name -> (case, the expected outcome)
FOREIGN_CASES = {
    "unrelated member at the header, plain class": (
        lambda impl: foreign_on_plain_class(impl, "x"), raised(doesnt_apply("x", "Other", "Node"), "None")),
    "unrelated member at the first inline value": (
        lambda impl: foreign_on_plain_class(impl, "y"), raised(doesnt_apply("y", "Other", "Node"), "None")),
    "unrelated member over the holder's own slot": (
        foreign_over_own_slots, raised(doesnt_apply("x", "Other", "Node"), "None")),
    "copied namespace of a slots class": (
        lambda impl: copied_namespace(impl, padded=False), raised(doesnt_apply("id", "Record", "Record"), "None")),
    "copied namespace over slots of its own": (
        lambda impl: copied_namespace(impl, padded=True), raised(doesnt_apply("id", "Record", "Record"), "None")),
    "subclass's member read on the base": (
        lambda impl: subclass_member(impl, on_subclass=False),
        raised(doesnt_apply("own", "SlotNode", "Node"), "None")),
    "subclass's member read on the subclass": (
        lambda impl: subclass_member(impl, on_subclass=True), (("returned", "None", "'own-id'"), True)),
    "base's member under another name": (
        base_member_aliased, (("returned", "None", "'spare-id'"), True)),
    "edge relationship, cap enforcement": (
        foreign_edge_relationship, raised(doesnt_apply("y", "Other", "Edge"), ["e1"])),
    "weight current, cap enforcement": (
        foreign_weight_current, raised(doesnt_apply("x", "Other", "Weight"), ["e1"])),
    "config field, retrieval tuning": (
        foreign_config_field, raised(doesnt_apply("x", "Other", "Config"))),
    "graph method, construction": (
        foreign_graph_method, raised(doesnt_apply("y", "Other", "ForeignGraph"))),
    "service method, logged search failure": (
        foreign_service_method,
        ("returned", "0", [("WARNING", "tresk: similarity search failed",
                            doesnt_apply("y", "Other", "Service"))])),
    "own _last_id, class attribute": (
        lambda impl: foreign_own_state(impl, "_last_id", "class attribute"),
        raised(doesnt_apply("x", "Other", "Ext"))),
    "own _config, class attribute": (
        lambda impl: foreign_own_state(impl, "_config", "class attribute"),
        raised(doesnt_apply("y", "Other", "Ext"))),
    "own _candidate_ids, __class__ reassigned": (
        lambda impl: foreign_own_state(impl, "_candidate_ids", "__class__"),
        raised(doesnt_apply("y", "Other", "ExtForeign"))),
}


def print_foreign_case(name, impl_name):
    """Entry of the child interpreter: one case, its outcome printed."""
    import faulthandler
    faulthandler.enable()
    capture.install()
    print(repr(FOREIGN_CASES[name][0](load_impl(impl_name))), flush=True)


@pytest.mark.parametrize("case", FOREIGN_CASES)
def test_foreign_member_raises_its_own_error(impl, case):
    proc = run_snippet(f"import test_read_shapes\n"
                       f"test_read_shapes.print_foreign_case({case!r}, {impl.name!r})\n",
                       prepend=[TESTS_DIR], check=False)
    assert proc.returncode == 0, (
        f"the child died (exit {proc.returncode})\n" + crash_digest(proc.stderr))
    assert ast.literal_eval(proc.stdout.strip().splitlines()[-1]) == FOREIGN_CASES[case][1]


# -- descriptors that become data descriptors behind the holder's back -------------

def _keep(lens, obj, value):
    lens.kept = value


def _drop(lens, obj):
    pass


def new_lens(serve):
    """A descriptor without ``__set__``, serving ``serve(obj)``: an
    instance's own entry of its name wins over it until it changes."""
    def get(lens, obj, owner=None):
        return lens if obj is None else serve(obj)

    lens = type("Lens", (), {"__get__": get})()
    lens.data_class = type("DataLens", (), {"__get__": get, "__set__": _keep, "__delete__": _drop})
    return lens


# Changes to the descriptor, none of which touches the class holding it.
CHANGES = {
    "class gains __set__": lambda lens: setattr(type(lens), "__set__", _keep),
    "class gains __delete__": lambda lens: setattr(type(lens), "__delete__", _drop),
    "__class__ reassigned": lambda lens: setattr(lens, "__class__", lens.data_class),
}

# Holder classes of host records, by where their instances keep attributes.
HOLDERS = {
    "namespace": lambda ns: (type("Node", (SimpleNamespace,), ns), False),
    # a slot besides __dict__: the dictionary is no longer kept inline
    "slots with __dict__": lambda ns: (type("Node", (), {"__slots__": ("pad", "__dict__"), **ns}),
                                       False),
    "plain": lambda ns: (type("Node", (), ns), False),
    "plain, dict materialised": lambda ns: (type("Node", (), ns), True),
}


def lens_nodes(holder):
    lens = new_lens(lambda obj: "lens-" + vars(obj)["id"])
    node_class, materialise = HOLDERS[holder]({"id": lens, "content_embedding": None})
    a, b = node_class(), node_class()
    a.id, b.id = "a", "b"
    if materialise:
        vars(a), vars(b)
    return lens, a, b


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("holder", HOLDERS)
def test_host_descriptor_turned_data_descriptor(impl, holder, change):
    lens, a, b = lens_nodes(holder)
    assert chained(impl, a, b) == ("a", "b", "b")
    CHANGES[change](lens)
    assert chained(impl, a, b) == ("lens-a", "lens-b", "lens-b")


class HookGraph(Graph):
    """Runs ``hook`` once, on the first ``has_node``."""

    def __init__(self, hook):
        super().__init__()
        self.hook = hook

    def has_node(self, node_id):
        hook, self.hook = self.hook, lambda: None
        hook()
        return True


class Service:
    def __init__(self, name, asked):
        self.name, self.asked = name, asked

    def find_similar(self, node, *args, **kwargs):
        self.asked.append(self.name)
        return []


def own_state_world(impl, name, decoy):
    """An extension whose class holds a lens for ``name`` serving
    ``decoy``, made over a graph with one embedded node "a"."""
    from velmo.core.graph import MemoryNode

    lens = new_lens(lambda obj: decoy)
    ext_class = type("Ext", (impl.package.TreskExtension,), {name: lens})
    graph = MemoryGraph()
    graph.add_node(MemoryNode("a", "", [1.0, 0.0]))
    asked = []
    f = impl.former
    ext = ext_class(Service("real", asked), graph, f.TreskConfig(seed_count=3))
    return lens, ext, asked


def probe_config(impl, ext, asked):
    return ext.retrieval_context(5).seed_count


def probe_last_id(impl, ext, asked):
    from velmo.core.graph import MemoryNode
    graph = Graph()
    try:
        ext.on_ingest(graph, MemoryNode(f"n{len(asked)}"))
    except AttributeError:
        pass  # a lens with __delete__ only refuses the new _last_id
    asked.append("ingest")
    return graph.added[-1].source_node if graph.added else None


def probe_service(impl, ext, asked):
    from velmo.core.graph import MemoryNode
    ext.on_ingest(Graph(), MemoryNode(f"n{len(asked)}", "", [1.0, 0.0]))
    return asked[-1]


def probe_candidates(impl, ext, asked):
    real, decoy = vars(ext)["_candidate_ids"], ext.decoy_ids
    real.add("a")
    decoy.add("a")
    ext.on_forget(["a"])
    return "real" if "a" not in real else "decoy" if "a" not in decoy else "neither"


# state name -> (what the lens serves, probe, answer before the change, after)
OWN_STATE = {
    "_config": (lambda f, asked: f.TreskConfig(seed_count=7), probe_config, 3, 7),
    "_last_id": (lambda f, asked: "z", probe_last_id, "a", "z"),
    "_service": (lambda f, asked: Service("decoy", asked), probe_service, "real", "decoy"),
    "_candidate_ids": (lambda f, asked: set(), probe_candidates, "real", "decoy"),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("name", OWN_STATE)
def test_own_state_descriptor_turned_data_descriptor(impl, name, change):
    make_decoy, probe, before, after = OWN_STATE[name]
    asked = []
    decoy = make_decoy(impl.former, asked)
    lens, ext, asked_real = own_state_world(impl, name, decoy)
    if name == "_service":
        decoy.asked = asked_real
    if name == "_candidate_ids":
        ext.decoy_ids = decoy
    if name == "_last_id":
        ext.on_ingest(Graph(), SimpleNamespace(id="a", content_embedding=None))
    assert probe(impl, ext, asked_real) == before
    CHANGES[change](lens)
    assert probe(impl, ext, asked_real) == after


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("target", ["a node's id", "own _last_id"])
def test_descriptor_turned_data_descriptor_mid_operation(impl, target, change):
    """The change comes from a host call in the middle of an ingest, after
    the first reads of the name and before the last ones."""
    f = impl.former
    if target == "a node's id":
        lens, a, b = lens_nodes("slots with __dict__")
        ext = impl.package.TreskExtension(None, Graph(), f.TreskConfig())
        expected = ("a", "lens-b", "lens-b")
    else:
        lens = new_lens(lambda obj: "z")
        ext_class = type("Ext", (impl.package.TreskExtension,), {"_last_id": lens})
        ext = ext_class(None, Graph(), f.TreskConfig())
        a = SimpleNamespace(id="a", content_embedding=None)
        b = SimpleNamespace(id="b", content_embedding=None)
        expected = ("z", "b", "z" if change != "class gains __delete__" else "!")
    ext.on_ingest(Graph(), a)
    graph = HookGraph(lambda: CHANGES[change](lens))
    try:
        ext.on_ingest(graph, b)
        last = ext._last_id
    except AttributeError:
        last = "!"  # a lens with __delete__ only refuses the new _last_id
    edge = graph.added[-1]
    assert (edge.source_node, edge.target_node, last) == expected
