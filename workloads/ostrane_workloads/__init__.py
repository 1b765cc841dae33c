"""Validation workloads of the Ostrane image: the payload that zarvo-agent runs for every
container-workload test (GEMM, memory, bandwidth, collectives, LLM inference and training)."""

__version__ = "0.1.0"
