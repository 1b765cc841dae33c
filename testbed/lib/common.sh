# Shared by the testbed commands: where things live and what they are called. Sourced, not run.
# shellcheck shell=bash

TESTBED_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
REPO_DIR="$(cd "$TESTBED_DIR/.." && pwd)"
# Everything the testbed creates lives here (keys, node folders, logs, records); never the host's /tmp.
TESTBED_STATE="${TESTBED_STATE:-/var/tmp/ostrane-testbed}"
# A /24 that no ordinary host route uses; `up` refuses to start when it does clash.
TESTBED_SUBNET="${TESTBED_SUBNET:-10.213.47}"
[[ "$TESTBED_SUBNET" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || { echo "testbed: TESTBED_SUBNET must be the first three numbers of a /24, like 10.213.47" >&2; exit 1; }
# Names of namespaces, links and the bridge start with the prefix; two testbeds with different prefixes
# and subnets (the demo and the end-to-end tests) can run side by side.
TESTBED_PREFIX="${TESTBED_PREFIX:-ztb}"
[[ "$TESTBED_PREFIX" =~ ^[a-z][a-z0-9]{0,7}$ ]] || { echo "testbed: TESTBED_PREFIX must be 1-8 lower-case letters or digits" >&2; exit 1; }
TESTBED_BRIDGE="${TESTBED_BRIDGE:-$TESTBED_PREFIX-br0}"
TESTBED_BRIDGE_IP="$TESTBED_SUBNET.1"
TESTBED_CLOUD_PORT="${TESTBED_CLOUD_PORT:-8700}"
# The workloads' size on the nodes' CPUs (ZARVO_WORKLOAD_SCALE: iterations, generated tokens) and
# whether they load the distributed checkpoints (lib/run-workload).
TESTBED_WORKLOAD_SCALE="${TESTBED_WORKLOAD_SCALE:-0.5}"
TESTBED_REAL_LLM_WORKLOADS="${TESTBED_REAL_LLM_WORKLOADS:-1}"
# Whether a node's runs fork from its warm interpreter (lib/warm-python) or start python3 afresh.
TESTBED_WARM_WORKLOADS="${TESTBED_WARM_WORKLOADS:-1}"
# 1: the agents answer workload tests from their profiles instead of running them (ZARVO_SIMULATED_WORKLOADS),
# for rounds that measure the application's own steps on many nodes rather than the workloads.
TESTBED_SIMULATED_WORKLOADS="${TESTBED_SIMULATED_WORKLOADS:-0}"
[[ "$TESTBED_SIMULATED_WORKLOADS" =~ ^[01]$ ]] || { echo "testbed: TESTBED_SIMULATED_WORKLOADS must be 0 or 1" >&2; exit 1; }
TESTBED_NODE_PATH_TAIL="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

die() {
    echo "testbed: $*" >&2
    exit 1
}

# The state folder holds the operator key, host keys and node passwords, and root runs, kills and
# removes what its records name, so it must be ours alone: created 0700, and refused when it is a link,
# has another owner or grants anyone else any right (the default lives in the world-writable /var/tmp,
# where anyone could have made it first).
verify_state_folder() {
    [ -e "$TESTBED_STATE" ] || [ -L "$TESTBED_STATE" ] || return 0
    [ -L "$TESTBED_STATE" ] && die "the state folder $TESTBED_STATE is a symbolic link; remove it or choose another TESTBED_STATE"
    [ -d "$TESTBED_STATE" ] || die "the state folder $TESTBED_STATE is not a folder"
    local owner mode
    read -r owner mode < <(stat -c '%u %a' "$TESTBED_STATE")
    [ "$owner" = "$(id -u)" ] ||
        die "the state folder $TESTBED_STATE belongs to user $owner, not to us; remove it or choose another TESTBED_STATE"
    (( (8#$mode & 8#077) == 0 )) ||
        die "the state folder $TESTBED_STATE has mode $mode, open to others; make it private (chmod 700) or remove it"
}

private_state_folder() {
    verify_state_folder
    mkdir -p "$(dirname "$TESTBED_STATE")"
    mkdir -m 0700 "$TESTBED_STATE" 2>/dev/null || true
    # Again: someone may have made it between the check and the mkdir.
    [ -d "$TESTBED_STATE" ] || die "cannot create the state folder $TESTBED_STATE"
    verify_state_folder
}

need_root() {
    [ "$(id -u)" -eq 0 ] || die "$1 needs root (network namespaces, bridges and mounts); run it with sudo"
}

# Node i (1-based): name, address, network namespace, host side of its link.
node_name() { printf 'gpu-node-%02d' "$1"; }
node_ip() { echo "$TESTBED_SUBNET.$((10 + $1))"; }
node_netns() { echo "$TESTBED_PREFIX-$(node_name "$1")"; }
node_veth() { printf '%s-n%02d' "$TESTBED_PREFIX" "$1"; }
node_dir() { echo "$TESTBED_STATE/nodes/$(node_name "$1")"; }

# "gpu-node-03", "03" or "3" -> 3
node_index() {
    local text="${1#gpu-node-}"
    [[ "$text" =~ ^[0-9]+$ ]] || die "not a node: $1 (expected gpu-node-NN or a number)"
    echo $((10#$text))
}

node_count() {
    [ -f "$TESTBED_STATE/nodes.txt" ] || { echo 0; return; }
    wc -l <"$TESTBED_STATE/nodes.txt"
}

profile_file() {
    local name="$1"
    if [ -f "$name" ]; then
        echo "$name"
    elif [ -f "$REPO_DIR/agent/profiles/$name.json" ]; then
        echo "$REPO_DIR/agent/profiles/$name.json"
    else
        die "unknown profile $name (one of: $(cd "$REPO_DIR/agent/profiles" && ls | sed 's/\.json$//' | tr '\n' ' ')or a file)"
    fi
}

# "nvidia", "amd" or "" as the agent reads it (a profile without a vendor is an nvidia node).
profile_vendor() {
    jq -r 'if has("vendor") then .vendor else "nvidia" end' "$1"
}

# PATH of the node's sessions: the shims first, the vendor's GPU tools only on that vendor's nodes.
node_path() {
    local vendor="$1" path="$TESTBED_DIR/shims"
    [ -n "$vendor" ] && path="$path:$TESTBED_DIR/shims/$vendor"
    echo "$path:$TESTBED_NODE_PATH_TAIL"
}

# A pid recorded by `up` still belongs to us (pids are reused after a crash).
pid_is_ours() {
    local pid="$1" marker="$2"
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$marker"
}

write_atomic() {  # write_atomic FILE < content
    local target="$1"
    cat >"$target.part" && mv -f "$target.part" "$target"
}
