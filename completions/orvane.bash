# bash completion for orvane
# Command words at every level; key names for `ipfs publish` from ipfs.json and saved URLs for
# `url-check remove` from url-check.json in ${ORVANE_CONFIG_DIR:-~/.config/orvane}; local paths where a path goes.
# Key names and URLs go on the line quoted for the shell, whatever characters they hold.

# Prints, one a line, the member names of "publishPathByKeyName" (what=keys) or the strings of "urls"
# (what=urls) of a state file as replies: those that begin with $_ORVANE_TYPED and are none of the lines of
# $_ORVANE_GIVEN, without $_ORVANE_KEPT (which they begin with), quoted for the place where the quotation
# $_ORVANE_QUOTE is open (nothing: outside quotes; "raw": not quoted, the line editor quotes them).
# Strings with control characters are left out.
_orvane_state_strings() {
    local what=$1 file=$2
    [[ -f $file && -r $file ]] || return 0
    LC_ALL=C awk -v what="$what" '
        # Reads the state file in pieces split at its quotation marks: outside a string a piece holds brackets,
        # braces, commas, colons, blanks and literals; inside one, the text of the string up to a quotation
        # mark that no backslash escapes. Each piece is read once, so the time grows with the size of the file.
        # The first JSON value of the file must be complete and well formed, else nothing comes out; the values
        # of the last member named like the key of the record (exactly, or else in any letter case) go to emit
        # once that value has ended.
        function fail() { bad = 1; exit }
        function hexval(h,   i, v) {
            v = 0
            for (i = 1; i <= 4; i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
            return v
        }
        function utf8(c) {
            if (c < 128) return sprintf("%c", c)
            if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
            if (c < 65536) return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
            return sprintf("%c%c%c%c", 240 + int(c / 262144), 128 + int(c / 4096) % 64, 128 + int(c / 64) % 64,
                           128 + c % 64)
        }
        # Joins p[1..n] pairwise, so that no byte is copied more than log2(n) times.
        function join(p, n,   step, i) {
            if (n == 0) return ""
            for (step = 1; step < n; step *= 2)
                for (i = 1; i + step <= n; i += 2 * step) p[i] = p[i] p[i + step]
            return p[1]
        }
        # The code of the four hexadecimal digits h, or -1.
        function unit(h) {
            if (!(h in code)) code[h] = h ~ /^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$/ ? hexval(h) : -1
            return code[h]
        }
        # The text of a JSON string from its escaped text s. Sets skip to 1 when the text holds a control
        # character, to 2 when an escape is an unpaired surrogate, to 3 when an escape is not JSON.
        function decode(s,   chunks, nc, c, parts, np, i, k, cp, lo, out, no) {
            skip = 0
            if (index(s, "\\") == 0) return s
            if (index(s, "\\\\")) nc = split(s, chunks, /\\\\/)
            else { nc = 1; chunks[1] = s }
            no = 0
            for (c = 1; c <= nc; c++) {
                if (c > 1) out[++no] = "\\"
                if (index(chunks[c], "\\") == 0) { out[++no] = chunks[c]; continue }
                np = split(chunks[c], parts, /\\u/)
                for (i = 1; i <= np; i++) {
                    k = parts[i]
                    if (i > 1) {
                        cp = unit(substr(k, 1, 4))
                        if (cp < 0) { skip = 3; return "" }
                        k = substr(k, 5)
                        if (cp >= 55296 && cp < 56320) {
                            if (k != "" || i == np) { skip = 2; return "" }
                            lo = unit(substr(parts[++i], 1, 4))
                            if (lo < 0) { skip = 3; return "" }
                            if (lo < 56320 || lo >= 57344) { skip = 2; return "" }
                            k = substr(parts[i], 5)
                            cp = 65536 + (cp - 55296) * 1024 + lo - 56320
                        } else if (cp >= 56320 && cp < 57344) { skip = 2; return "" }
                        if (cp < 32 || cp == 127) skip = 1
                        out[++no] = utf8(cp)
                    }
                    if (index(k, "\\")) {
                        if (k ~ /\\([^"\/bfnrt]|$)/) { skip = 3; return "" }
                        if (k ~ /\\[bfnrt]/) skip = 1
                        gsub(/\\"/, "\"", k)
                        gsub(/\\\//, "/", k)
                    }
                    out[++no] = k
                }
            }
            return skip ? "" : join(out, no)
        }
        function keep(v) {
            if (skip == 2) wrong[cls] = 1
            if (v != "" && index(v, del) == 0) values[cls, ++count[cls]] = v
        }
        # A string token, s its escaped text.
        function string(s,   v) {
            if (s ~ ctl || nul != "" && index(s, nul)) fail()
            v = decode(s)
            if (skip == 3) fail()
            if (expect == "key" || expect == "key or }") {
                if (depth == 1) {
                    if (skip == 2) fail()
                    cls = skip ? "" : v == name ? "e" : tolower(v) == tolower(name) ? "c" : ""
                    if (cls != "") { seen[cls] = 1; count[cls] = 0 }
                } else if (depth == 2 && cls != "" && want == "{") keep(v)
                expect = ":"
                return
            }
            if (expect != "value" && expect != "value or ]" || depth == 0) fail()
            if (depth == 1 && cls != "") wrong[cls] = 1
            if (depth == 2 && cls != "" && want == "[") keep(v)
            expect = ", or end"
        }
        # Any other value: a bracket or brace that opens, or a literal.
        function other(tok) {
            if (expect != "value" && expect != "value or ]") fail()
            if (depth == 0 && tok != "{") { if (tok != "null") fail(); done = 1; exit }
            if (depth == 1 && cls != "" && tok != "null" && tok != want || depth == 2 && cls != "") wrong[cls] = 1
            if (tok == "{" || tok == "[") {
                stack[++depth] = tok
                expect = tok == "{" ? "key or }" : "value or ]"
                return
            }
            if (tok !~ /^(true|false|null|-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)$/) fail()
            expect = ", or end"
        }
        function end(tok) {
            if (expect != ", or end" && expect != (tok == "}" ? "key or }" : "value or ]")) fail()
            if (stack[depth] != (tok == "}" ? "{" : "[")) fail()
            if (--depth == 0) { done = 1; exit }
            if (depth == 1) cls = ""
            expect = ", or end"
        }
        # A piece between two strings: its tokens, each a character in s (a literal as "v").
        function between(t,   s, lits, k, n, i, c) {
            if (t ~ /^[ \t\r\n]*,[ \t\r\n]*$/) s = ","
            else {
                s = t
                gsub(/[ \t\r\n]+/, " ", s)
                gsub(/[^][{},: ]+/, "v", s)
                gsub(/ /, "", s)
                split(t, lits, /[][{},: \t\r\n]+/)
            }
            n = length(s)
            for (i = 1; i <= n; i++) {
                c = substr(s, i, 1)
                if (c == ",") {
                    if (expect != ", or end") fail()
                    expect = stack[depth] == "{" ? "key" : "value"
                } else if (c == "{" || c == "[") other(c)
                else if (c == "}" || c == "]") end(c)
                else if (c == ":") {
                    if (expect != ":") fail()
                    expect = "value"
                } else {
                    while (lits[++k] == "") ;
                    other(lits[k])
                }
            }
        }
        BEGIN {
            RS = "\""
            name = what == "keys" ? "publishPathByKeyName" : "urls"
            want = what == "keys" ? "{" : "["
            ctl = sprintf("[%c-%c]", 1, 31)
            nul = sprintf("%c", 0)
            if (length(nul) != 1) nul = ""
            del = sprintf("%c", 127)
            expect = "value"
        }
        instring {
            # An odd number of backslashes before the quotation mark escapes it: the string goes on.
            if (substr($0, length($0)) == "\\" && match($0, /\\+$/) && RLENGTH % 2 == 1) {
                piece[++np] = $0 "\""
                next
            }
            if (np) {
                piece[++np] = $0
                string(join(piece, np))
                np = 0
            } else string($0)
            instring = 0
            next
        }
        { between($0); instring = 1 }
        END {
            if (bad || !done) exit
            c = seen["e"] ? "e" : "c"
            if (wrong[c]) exit
            for (i = 1; i <= count[c]; i++) emit(values[c, i])
        }
        # The replies: each saved string that begins with the typed word and is not one of the words before it,
        # past the part typed before the text that a reply replaces, quoted for the shell where that text begins.
        BEGIN {
            typed = ENVIRON["_ORVANE_TYPED"]
            kept = ENVIRON["_ORVANE_KEPT"]
            quote = ENVIRON["_ORVANE_QUOTE"]
            n = split(ENVIRON["_ORVANE_GIVEN"], words, "\n")
            for (i = 1; i <= n; i++) given[words[i]] = 1
            sq = sprintf("%c", 39)
            special = "[] !\"#$&" sq "()*;<>?[\\\\^`{|}~]"
        }
        # s with each character c in it replaced by the text to.
        function swap(s, c, to,   parts, n, i, out, no) {
            n = split(s, parts, c)
            no = 0
            for (i = 1; i <= n; i++) {
                if (i > 1) out[++no] = to
                out[++no] = parts[i]
            }
            return join(out, no)
        }
        function emit(v,   r) {
            if (substr(v, 1, length(typed)) != typed || v in given) return
            r = substr(v, length(kept) + 1)
            if (quote == "") gsub(special, "\\\\&", r)
            else if (quote == sq) r = swap(r, sq, sq "\\" sq sq)
            else if (quote == "\"") {
                gsub(/["$\\`]/, "\\\\&", r)
                r = swap(r, "!", "\"\\!\"")
            }
            # The line editor closes an open quotation after a single reply unless the reply ends with that
            # quotation mark (as an escaped mark, or one that opens the quotation again): it is closed here then.
            if ((quote == sq || quote == "\"") && substr(r, length(r)) == quote) r = r quote
            print r
        }
        ' "$file" 2>/dev/null
}

# Reads the command line up to the cursor as the shell will read it once it is entered. $1 is the text that the
# line editor replaces with a reply: the end of the word at the cursor, after its last word-break character or
# after a quotation mark that the line leaves open. Sets, in the caller: words (the values of the words before
# the one at the cursor, the program's name first; a word that the shell would expand counts as empty), typed
# (the value of the word at the cursor), kept (the value of its part before the replaced text), quote (the
# quotation mark open where that text begins, or nothing), raw (the word at the cursor as typed) and known (1
# when the value of the word at the cursor is known: no $, backquote, leading ~ or ANSI-C quoting in it).
_orvane_read_line() {
    local line=${COMP_LINE:0:COMP_POINT} text=$1 c q="" value=""
    local -i i n=${#line} start mark=-1 wordstart=0 inword=0 plain=1
    start=$((n - ${#text}))
    words=() typed="" kept="" quote="" raw="" known=0
    ((start >= 0)) && [[ ${line:start} == "$text" ]] || return 0
    for ((i = 0; i <= n; i++)); do
        ((i == start)) && kept=$value quote=$q mark=${#words[@]}
        ((i == n)) && break
        c=${line:i:1}
        case $q in
            "'")
                if [[ $c == "'" ]]; then q=""; else value+=$c; fi
                ;;
            '"')
                case $c in
                    '"') q="" ;;
                    '\')
                        ((i + 1 < n)) || continue
                        i+=1
                        c=${line:i:1}
                        case $c in
                            '$' | '`' | '"' | '\') value+=$c ;;
                            $'\n') ;;
                            *) value+="\\$c" ;;
                        esac
                        ;;
                    '$' | '`') plain=0 value+=$c ;;
                    *) value+=$c ;;
                esac
                ;;
            "\$'")
                case $c in
                    "'") q="" ;;
                    '\') i+=1 ;;
                esac
                ;;
            *)
                case $c in
                    ' ' | $'\t' | $'\n')
                        if ((inword)); then
                            ((plain)) || value=""
                            words+=("$value")
                        fi
                        value="" plain=1 inword=0 wordstart=i+1
                        ;;
                    '\')
                        inword=1
                        ((i + 1 < n)) || continue
                        i+=1
                        c=${line:i:1}
                        [[ $c == $'\n' ]] || value+=$c
                        ;;
                    "'" | '"') inword=1 q=$c ;;
                    '$')
                        inword=1 plain=0 value+=$c
                        case ${line:i+1:1} in
                            "'") q="\$'" i+=1 ;;
                            '"') q='"' i+=1 ;;
                        esac
                        ;;
                    '`') inword=1 plain=0 value+=$c ;;
                    '~')
                        ((inword)) || plain=0
                        inword=1 value+=$c
                        ;;
                    *) inword=1 value+=$c ;;
                esac
                ;;
        esac
    done
    typed=$value raw=${line:wordstart}
    ((plain && mark == ${#words[@]})) && known=1
    return 0
}

_orvane_config_dir() {
    if [[ -n ${ORVANE_CONFIG_DIR-} ]]; then
        printf '%s\n' "$ORVANE_CONFIG_DIR"
    else
        printf '%s\n' "${HOME-}/.config/orvane"
    fi
}

# Sets COMPREPLY to the words of $1 that complete the word at the cursor.
_orvane_reply_words() {
    local word
    COMPREPLY=()
    ((known)) || return 0
    for word in $1; do
        [[ $word == "$typed"* ]] && COMPREPLY+=("${word:${#kept}}")
    done
}

# Sets COMPREPLY to the saved strings of a state file ($1: urls or keys, $2: the file) that complete the word at
# the cursor and are none of the words after $3; $3 is "quoted", or "raw" when the line editor quotes the replies.
_orvane_reply_saved() {
    local what=$1 file=$2 as=$3
    shift 3
    COMPREPLY=()
    ((known)) || return 0
    [[ $as == raw ]] || as=$quote
    local IFS=$'\n' replies
    # Read whole: mapfile would read a pipe one byte at a time.
    replies=$(_ORVANE_TYPED=$typed _ORVANE_KEPT=$kept _ORVANE_QUOTE=$as _ORVANE_GIVEN="$*" \
        _orvane_state_strings "$what" "$file")
    [[ -n $replies ]] && mapfile -t COMPREPLY <<<"$replies"
}

_orvane_reply_paths() {
    COMPREPLY=()
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$raw"))
    compopt -o filenames 2>/dev/null
}

_orvane() {
    local typed kept quote raw known config
    local -a words
    _orvane_read_line "$2"
    local -a w=("${words[@]:1}")
    local n=${#w[@]}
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
                        _orvane_reply_words add
                        local -a add=("${COMPREPLY[@]}")
                        _orvane_reply_saved keys "$config/ipfs.json" quoted
                        COMPREPLY=("${add[@]}" "${COMPREPLY[@]}")
                    elif [[ ${w[2]} == add ]]; then
                        # ipfs publish add <keyName> <inPath> <path>, or ipfs publish add <path> with the key "add"
                        case $n in
                            3) _orvane_reply_saved keys "$config/ipfs.json" raw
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
                        [[ $raw != :* ]] && _orvane_reply_paths
                    fi
                    ;;
            esac
            ;;
        url-check)
            case ${w[1]-} in
                '') _orvane_reply_words "add k8s list remove" ;;
                add) [[ $n -eq 2 ]] && _orvane_reply_words "k8s" ;;
                # Saved URLs not already on the command line.
                remove) _orvane_reply_saved urls "$config/url-check.json" quoted "${w[@]:2}" ;;
            esac
            ;;
    esac
}

# With "ipfs publish add <word>" the word is a key name, or the path of a key named "add": offer both. The line
# editor quotes both, as file names.
_orvane_reply_paths_too() {
    local -a keys=("${COMPREPLY[@]}")
    _orvane_reply_paths
    COMPREPLY=("${keys[@]}" "${COMPREPLY[@]}")
}

complete -F _orvane orvane
