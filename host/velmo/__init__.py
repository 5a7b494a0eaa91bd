"""Small in-process stand-in for the ``velmo`` memory-graph package.

Only the surface that ``velmo_tresk`` touches is here: edge records
(``velmo.core.edge``), an in-memory graph (``velmo.core.graph``), a cosine
similarity search (``velmo.core.similarity``) and the retrieval tuning record
of the gossip retriever (``velmo.agents.gossip_retriever``).
"""
