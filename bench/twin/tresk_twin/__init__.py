"""Interpreted twin of velmo_tresk: the same behaviour in plain Python.

It serves as the baseline the native module is benchmarked against and as
the oracle of the differential tests; it is a test asset, not a product.
"""

from tresk_twin.former import TreskConfig, TreskExtension, TreskIngestResult

__doc__ = None
__all__ = ["TreskConfig", "TreskExtension", "TreskIngestResult", "build_extension"]


def build_extension(service, graph, config=None):
    return TreskExtension(service=service, graph=graph, config=config)
