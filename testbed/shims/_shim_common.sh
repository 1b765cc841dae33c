# Shared by the shims: where a simulated node keeps its state. Sourced, never run.

# The node's own state folder (OSTRANE_SHIM_STATE), created on first use.
shim_state() {
    if [ -z "${OSTRANE_SHIM_STATE:-}" ]; then
        echo "$(basename "$0"): OSTRANE_SHIM_STATE is not set (simulated node without a state folder)" >&2
        exit 125
    fi
    mkdir -p "$OSTRANE_SHIM_STATE" || exit 125
    printf '%s' "$OSTRANE_SHIM_STATE"
}

# Replaces the lines of FILE whose first field is KEY by LINE (or drops them when LINE is empty),
# through a temporary file renamed over the old one, so a reader never sees half a table.
shim_set_line() {
    _file=$1 _key=$2 _line=$3
    _tmp="$_file.$$.tmp"
    {
        [ -f "$_file" ] && awk -v k="$_key" '$1 != k' "$_file"
        [ -n "$_line" ] && printf '%s\n' "$_line"
    } >"$_tmp"
    mv -f "$_tmp" "$_file"
}

shim_has_package() {
    [ -f "$(shim_state)/packages" ] && grep -qx -F -e "$1" "$(shim_state)/packages"
}
