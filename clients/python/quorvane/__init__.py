"""Client library for the Quorvane editor bridge.

    import quorvane

    with quorvane.Client("/path/to/Project") as client:
        client.ping()
        print(client.call("echo", {"hello": "world"}))
"""

# The project's version, from the top CMakeLists.txt completed to three numbers; the install test
# holds the two equal.
__version__ = "2.0.0"

from .client import Client
from .discovery import (
    READY,
    RELOADING,
    STOPPED,
    BridgeState,
    Target,
    read_state_file,
    state_file_for_project,
)
from .doctor import Finding, diagnose
from .errors import (
    BridgeNotRunning,
    BridgeUnreachable,
    ClientClosed,
    CommandFailed,
    CommandInterrupted,
    CommandListUnavailable,
    ConnectError,
    ConnectionLost,
    DiscoveryError,
    FrameLimitExceeded,
    FrameTooLarge,
    NoGreeting,
    NoProjectFolder,
    NoStateFile,
    NotABridge,
    NotLoopback,
    ProtocolError,
    QuorvaneError,
    QuorvaneTimeout,
    StateFileUnreadable,
    WrongProject,
)
from .protocol import Greeting

__all__ = [
    "Client",
    "BridgeState",
    "Target",
    "Greeting",
    "Finding",
    "diagnose",
    "read_state_file",
    "state_file_for_project",
    "READY",
    "RELOADING",
    "STOPPED",
    "QuorvaneError",
    "DiscoveryError",
    "NoStateFile",
    "NoProjectFolder",
    "StateFileUnreadable",
    "BridgeNotRunning",
    "ConnectError",
    "NotLoopback",
    "BridgeUnreachable",
    "NoGreeting",
    "NotABridge",
    "WrongProject",
    "ProtocolError",
    "FrameTooLarge",
    "ConnectionLost",
    "CommandInterrupted",
    "FrameLimitExceeded",
    "QuorvaneTimeout",
    "CommandFailed",
    "CommandListUnavailable",
    "ClientClosed",
]
