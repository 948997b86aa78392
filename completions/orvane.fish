# fish completion for orvane
# Command words at every level; key names for `ipfs publish` from ipfs.json and saved URLs for
# `url-check remove` from url-check.json in ${ORVANE_CONFIG_DIR:-~/.config/orvane}; local paths where a path goes.

# Prints, one a line, the member names of "publishPathByKeyName" (keys) or the strings of "urls" (urls) that
# are none of the lines of $_ORVANE_GIVEN. Strings with control characters are left out.
function __orvane_state_strings -a what file
    test -f $file -a -r $file; or return 0
    env LC_ALL=C awk -v what=$what '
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
            if (index(s, "\\\\") == 0) return s
            if (index(s, "\\\\\\\\")) nc = split(s, chunks, /\\\\\\\\/)
            else { nc = 1; chunks[1] = s }
            no = 0
            for (c = 1; c <= nc; c++) {
                if (c > 1) out[++no] = "\\\\"
                if (index(chunks[c], "\\\\") == 0) { out[++no] = chunks[c]; continue }
                np = split(chunks[c], parts, /\\\\u/)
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
                    if (index(k, "\\\\")) {
                        if (k ~ /\\\\([^"\\/bfnrt]|$)/) { skip = 3; return "" }
                        if (k ~ /\\\\[bfnrt]/) skip = 1
                        gsub(/\\\\"/, "\\"", k)
                        gsub(/\\\\\\//, "/", k)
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
            if (tok !~ /^(true|false|null|-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?)$/) fail()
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
            if (t ~ /^[ \\t\\r\\n]*,[ \\t\\r\\n]*$/) s = ","
            else {
                s = t
                gsub(/[ \\t\\r\\n]+/, " ", s)
                gsub(/[^][{},: ]+/, "v", s)
                gsub(/ /, "", s)
                split(t, lits, /[][{},: \\t\\r\\n]+/)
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
            RS = "\\""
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
            if (substr($0, length($0)) == "\\\\" && match($0, /\\\\+$/) && RLENGTH % 2 == 1) {
                piece[++np] = $0 "\\""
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
        BEGIN {
            n = split(ENVIRON["_ORVANE_GIVEN"], words, "\\n")
            for (i = 1; i <= n; i++) given[words[i]] = 1
        }
        function emit(v) { if (!(v in given)) print v }
        ' $file 2>/dev/null
end

function __orvane_config_dir
    if set -q ORVANE_CONFIG_DIR; and test -n "$ORVANE_CONFIG_DIR"
        echo $ORVANE_CONFIG_DIR
    else
        echo $HOME/.config/orvane
    end
end

# The words before the one being completed, without the program's name, one a line.
function __orvane_words
    set -l tokens (commandline -opc)
    string join \n -- $tokens[2..-1]
    return 0
end

# True when the words so far are exactly the given ones.
function __orvane_at
    set -l w (__orvane_words)
    test (count $w) -eq (count $argv); or return 1
    for i in (seq (count $argv))
        test "$w[$i]" = "$argv[$i]"; or return 1
    end
end

# True when the words so far begin with the given ones and number exactly $argv[1].
function __orvane_nth -a n
    set -l w (__orvane_words)
    test (count $w) -eq $n; or return 1
    set -e argv[1]
    for i in (seq (count $argv))
        test "$w[$i]" = "$argv[$i]"; or return 1
    end
end

function __orvane_keys
    __orvane_state_strings keys (__orvane_config_dir)/ipfs.json
end

# The saved URLs that are not on the command line yet.
function __orvane_unused_urls
    set -lx _ORVANE_GIVEN (__orvane_words | string collect)
    __orvane_state_strings urls (__orvane_config_dir)/url-check.json
end

function __orvane_url_remove
    set -l w (__orvane_words)
    test (count $w) -ge 2; and test "$w[1]" = url-check; and test "$w[2]" = remove
end

complete -c orvane -f
complete -c orvane -n '__orvane_at' -a ipfs -d 'keys and publishing through an IPFS node'
complete -c orvane -n '__orvane_at' -a k8s -d 'ingress URLs and PVC copies of a Kubernetes cluster'
complete -c orvane -n '__orvane_at' -a url-check -d 'check saved or given URLs'
complete -c orvane -n '__orvane_at' -a version -d 'print the version text'

complete -c orvane -n '__orvane_at ipfs' -a 'key publish'
complete -c orvane -n '__orvane_at ipfs key' -a 'list generate'
complete -c orvane -n '__orvane_at ipfs publish' -a 'add' -d 'add content into a published tree'
complete -c orvane -n '__orvane_at ipfs publish' -a '(__orvane_keys)' -d 'saved key'
complete -c orvane -n '__orvane_nth 3 ipfs publish' -F
complete -c orvane -n '__orvane_nth 3 ipfs publish add' -a '(__orvane_keys)' -d 'saved key'
complete -c orvane -n '__orvane_nth 5 ipfs publish add' -F

complete -c orvane -n '__orvane_at k8s' -a 'find pvc'
complete -c orvane -n '__orvane_at k8s find' -a urls
complete -c orvane -n '__orvane_at k8s pvc' -a rsync
complete -c orvane -n '__orvane_nth 5 k8s pvc rsync' -F
complete -c orvane -n '__orvane_nth 6 k8s pvc rsync' -F

complete -c orvane -n '__orvane_at url-check' -a 'add k8s list remove'
complete -c orvane -n '__orvane_at url-check add' -a k8s
complete -c orvane -n '__orvane_url_remove' -a '(__orvane_unused_urls)' -d 'saved URL'
