# fish completion for orvane
# Command words at every level; key names for `ipfs publish` from ipfs.json and saved URLs for
# `url-check remove` from url-check.json in ${ORVANE_CONFIG_DIR:-~/.config/orvane}; local paths where a path goes.

# Prints, one a line, the member names of "publishPathByKeyName" (keys) or the strings of "urls" (urls).
function __orvane_state_strings -a what file
    test -r $file; or return 0
    env LC_ALL=C awk -v what=$what '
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
                if (ch == "\\"") { pos++; return out }
                if (ch == "\\\\") {
                    e = substr(text, pos + 1, 1)
                    if (e == "u") { out = out utf8(hexval(substr(text, pos + 2, 4))); pos += 6; continue }
                    if (e == "n") out = out "\\n"; else if (e == "t") out = out "\\t"; else if (e == "r") out = out "\\r"
                    else if (e == "b") out = out "\\b"; else if (e == "f") out = out "\\f"; else out = out e
                    pos += 2; continue
                }
                out = out ch; pos++
            }
            return out
        }
        { text = text $0 "\\n" }
        END {
            n = length(text); pos = 1; depth = 0; member = ""; expectkey = 0
            while (pos <= n) {
                ch = substr(text, pos, 1)
                if (ch == "{") { depth++; stack[depth] = "o"; expectkey = 1; pos++; continue }
                if (ch == "[") { depth++; stack[depth] = "a"; pos++; continue }
                if (ch == "}" || ch == "]") { depth--; pos++; if (depth == 1) member = ""; continue }
                if (ch == ",") { if (stack[depth] == "o") expectkey = 1; pos++; continue }
                if (ch == ":") { expectkey = 0; pos++; continue }
                if (ch == "\\"") {
                    s = readstring()
                    if (depth == 1 && expectkey) { member = s; expectkey = 0; continue }
                    if (depth == 2 && what == "keys" && member == "publishPathByKeyName" && stack[2] == "o" && expectkey) { if (s !~ /\\n/) print s; expectkey = 0; continue }
                    if (depth == 2 && what == "urls" && member == "urls" && stack[2] == "a") { if (s !~ /\\n/) print s; continue }
                    expectkey = 0
                    continue
                }
                pos++
            }
        }' $file 2>/dev/null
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

function __orvane_unused_urls
    set -l w (__orvane_words)
    for url in (__orvane_state_strings urls (__orvane_config_dir)/url-check.json)
        contains -- $url $w; or echo $url
    end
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
