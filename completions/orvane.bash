# bash completion for orvane
# Command words at every level; key names for `ipfs publish` from ipfs.json and saved URLs for
# `url-check remove` from url-check.json in ${ORVANE_CONFIG_DIR:-~/.config/orvane}; local paths where a path goes.

# Prints, one a line, the member names of "publishPathByKeyName" (what=keys) or the strings of "urls"
# (what=urls) of a state file. The tool writes these files itself; this reads any JSON of that shape.
_orvane_state_strings() {
    local what=$1 file=$2
    [[ -r $file ]] || return 0
    LC_ALL=C awk -v what="$what" '
        function hexval(h,   i, v) { v = 0; for (i = 1; i <= 4; i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1; return v }
        function utf8(c) {
            if (c < 128) return sprintf("%c", c)
            if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
            return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
        }
        # Reads the JSON string that starts at position pos (its opening quote); sets pos past it.
        function readstring(   out, ch, e) {
            out = ""; pos++
            while (pos <= n) {
                ch = substr(text, pos, 1)
                if (ch == "\"") { pos++; return out }
                if (ch == "\\") {
                    e = substr(text, pos + 1, 1)
                    if (e == "u") { out = out utf8(hexval(substr(text, pos + 2, 4))); pos += 6; continue }
                    if (e == "n") out = out "\n"; else if (e == "t") out = out "\t"; else if (e == "r") out = out "\r"
                    else if (e == "b") out = out "\b"; else if (e == "f") out = out "\f"; else out = out e
                    pos += 2; continue
                }
                out = out ch; pos++
            }
            return out
        }
        { text = text $0 "\n" }
        END {
            n = length(text); pos = 1; depth = 0; member = ""; expectkey = 0
            while (pos <= n) {
                ch = substr(text, pos, 1)
                if (ch == "{") { depth++; stack[depth] = "o"; expectkey = 1; pos++; continue }
                if (ch == "[") { depth++; stack[depth] = "a"; pos++; continue }
                if (ch == "}" || ch == "]") { depth--; pos++; if (depth == 1) member = ""; continue }
                if (ch == ",") { if (stack[depth] == "o") expectkey = 1; pos++; continue }
                if (ch == ":") { expectkey = 0; pos++; continue }
                if (ch == "\"") {
                    s = readstring()
                    if (depth == 1 && expectkey) { member = s; expectkey = 0; continue }
                    if (depth == 2 && what == "keys" && member == "publishPathByKeyName" && stack[2] == "o" && expectkey) { if (s !~ /\n/) print s; expectkey = 0; continue }
                    if (depth == 2 && what == "urls" && member == "urls" && stack[2] == "a") { if (s !~ /\n/) print s; continue }
                    expectkey = 0
                    continue
                }
                pos++
            }
        }' "$file" 2>/dev/null
}

_orvane_config_dir() {
    if [[ -n ${ORVANE_CONFIG_DIR-} ]]; then
        printf '%s\n' "$ORVANE_CONFIG_DIR"
    else
        printf '%s\n' "${HOME-}/.config/orvane"
    fi
}

# Sets COMPREPLY to the lines of $1 that begin with the current word, each taken whole.
_orvane_reply_lines() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done <<<"$1"
}

_orvane_reply_words() {
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
}

_orvane_reply_paths() {
    COMPREPLY=()
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
}

_orvane() {
    # bash splits the words of the line at the characters of COMP_WORDBREAKS too (':' and '=' in URLs, ':' of
    # a claim path); glue back the pieces that no blank separates. "cut" is the part of the current word
    # before bash's last split: bash replaces only what follows it, so it is taken off the replies again.
    local line=${COMP_LINE:0:COMP_POINT} word glued i pos=0
    local -a joined=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        glued=1
        while [[ $pos -lt ${#line} && ${line:pos:1} == [[:space:]] ]]; do pos=$((pos + 1)); glued=0; done
        if ((i > 0 && glued)); then
            joined[${#joined[@]}-1]+=$word
        else
            joined+=("$word")
        fi
        pos=$((pos + ${#word}))
    done
    local cur=${joined[${#joined[@]}-1]}
    local -a w=("${joined[@]:1:${#joined[@]}-2}")
    local n=${#w[@]} config cut=$cur
    while [[ -n $cut && $COMP_WORDBREAKS != *"${cut: -1}"* ]]; do cut=${cut:0:${#cut}-1}; done
    config=$(_orvane_config_dir)
    COMPREPLY=()

    case $n in
        0) _orvane_reply_words "ipfs k8s url-check version"; return ;;
    esac

    case ${w[0]} in
        ipfs)
            case ${w[1]-} in
                '') _orvane_reply_words "key publish" ;;
                key) [[ $n -eq 2 ]] && _orvane_reply_words "list generate" ;;
                publish)
                    if [[ $n -eq 2 ]]; then
                        _orvane_reply_lines "$(printf 'add\n'; _orvane_state_strings keys "$config/ipfs.json")"
                    elif [[ ${w[2]} == add ]]; then
                        # ipfs publish add <keyName> <inPath> <path>, or ipfs publish add <path> with the key "add"
                        case $n in
                            3) _orvane_reply_lines "$(_orvane_state_strings keys "$config/ipfs.json")"
                               _orvane_reply_paths_too ;;
                            5) _orvane_reply_paths ;;
                        esac
                    elif [[ $n -eq 3 ]]; then
                        _orvane_reply_paths
                    fi
                    ;;
            esac
            ;;
        k8s)
            case ${w[1]-} in
                '') _orvane_reply_words "find pvc" ;;
                find) [[ $n -eq 2 ]] && _orvane_reply_words "urls" ;;
                pvc)
                    if [[ $n -eq 2 ]]; then
                        _orvane_reply_words "rsync"
                    elif [[ ${w[2]} == rsync && ($n -eq 5 || $n -eq 6) ]]; then
                        # <src-path> and <dst-path>: local paths (a path on the claim begins with ':')
                        [[ $cur != :* ]] && _orvane_reply_paths
                    fi
                    ;;
            esac
            ;;
        url-check)
            case ${w[1]-} in
                '') _orvane_reply_words "add k8s list remove" ;;
                add) [[ $n -eq 2 ]] && _orvane_reply_words "k8s" ;;
                remove)
                    # Saved URLs not already on the command line.
                    local saved url typed out=""
                    saved=$(_orvane_state_strings urls "$config/url-check.json")
                    while IFS= read -r url; do
                        for typed in "${w[@]:2}"; do [[ $typed == "$url" ]] && continue 2; done
                        out+=$url$'\n'
                    done <<<"$saved"
                    _orvane_reply_lines "$out"
                    local i
                    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$cut"}; done
                    ;;
            esac
            ;;
    esac
}

# With "ipfs publish add <word>" the word is a key name, or the path of a key named "add": offer both.
_orvane_reply_paths_too() {
    local -a keys=("${COMPREPLY[@]}")
    _orvane_reply_paths
    COMPREPLY=("${keys[@]}" "${COMPREPLY[@]}")
}

complete -F _orvane orvane
