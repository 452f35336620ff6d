# install_missing TAG PACKAGE...: installs the Debian packages of the list that are not
# installed yet, saying which on standard error under TAG.
install_missing() {
    local tag="$1" p
    shift
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "$tag: installing ${missing[*]}" >&2
        apt-get update -q >&2
        apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
    fi
}
