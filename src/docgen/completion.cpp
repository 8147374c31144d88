#include "docgen/completion.h"

#include <functional>

namespace docgen {
namespace {

// The flag whose value names a section of config.yaml.
constexpr std::string_view sectionFlagName = "config";

// One command path of the tree, as the completion files need it.
struct PathData {
    std::string path;  // below the root, blank-separated; empty for the root itself
    std::vector<std::pair<std::string, std::string>> commands;  // name, short text
    std::vector<std::pair<std::string, std::string>> flags;     // spelling, usage
    std::vector<std::string> switches;                          // spellings of flags taking no value
    std::vector<std::string> sectionFlags;                      // spellings of the section flag
};

std::vector<PathData> pathsOf(const CommandDoc& root) {
    std::vector<PathData> paths;
    std::function<void(const CommandDoc&)> visit = [&](const CommandDoc& command) {
        PathData data;
        data.path = command.path == root.path ? "" : command.path.substr(root.path.size() + 1);
        for (const CommandDoc& child : command.commands) data.commands.emplace_back(child.name, child.shortText);
        for (const FlagDoc& flag : command.allFlags()) {
            std::vector<std::string> spellings{"--" + flag.name};
            if (flag.shorthand) spellings.push_back(std::string("-") + flag.shorthand);
            for (const std::string& spelling : spellings) {
                data.flags.emplace_back(spelling, flag.usage);
                if (!flag.takesValue()) data.switches.push_back(spelling);
                if (flag.takesValue() && flag.name == sectionFlagName) data.sectionFlags.push_back(spelling);
            }
        }
        paths.push_back(std::move(data));
        for (const CommandDoc& child : command.commands) visit(child);
    };
    visit(root);
    return paths;
}

// Single-quoted for bash and zsh.
std::string shQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Single-quoted for fish, where a backslash escapes a quote or a backslash.
std::string fishQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

template <typename Pairs>
std::vector<std::string> firsts(const Pairs& pairs) {
    std::vector<std::string> out;
    for (const auto& pair : pairs) out.push_back(pair.first);
    return out;
}

// How one shell writes the tree as data: four functions, each mapping a command path to a list.
struct DataStyle {
    std::string prefix;  // of the function names
    bool fish = false;   // fish's `switch` in place of a POSIX-style `case`
    std::string fallback{};  // the body for a path not in the tree
    std::function<std::string(const std::vector<std::pair<std::string, std::string>>&)> described{};
    std::function<std::string(const std::vector<std::string>&)> words{};
};

// One function over the command paths; `arm` gives each path's body, empty bodies are left out.
std::string dataFunction(const std::vector<PathData>& paths, const DataStyle& style, const std::string& name,
                         const std::string& comment, const std::function<std::string(const PathData&)>& arm) {
    std::string text = "# " + comment + "\n";
    text += style.fish ? "function " + style.prefix + name + " --argument-names path\n    switch \"$path\"\n"
                       : style.prefix + name + "() {\n    case $1 in\n";
    for (const PathData& data : paths) {
        const std::string body = arm(data);
        if (body.empty()) continue;
        text += style.fish ? "        case " + fishQuote(data.path) + "\n            " + body + "\n"
                           : "    " + shQuote(data.path) + ") " + body + " ;;\n";
    }
    return text + (style.fish ? "    end\nend\n\n" : "    *) " + style.fallback + " ;;\n    esac\n}\n\n");
}

std::string dataFunctions(const std::vector<PathData>& paths, const DataStyle& style) {
    return dataFunction(paths, style, "commands", "The commands below a command path (empty for ravix itself).",
                        [&](const PathData& d) { return d.commands.empty() ? "" : style.described(d.commands); }) +
           dataFunction(paths, style, "flags", "The flags of a command path, long and short, inherited ones included.",
                        [&](const PathData& d) { return style.described(d.flags); }) +
           dataFunction(paths, style, "switches", "The flags of a command path that take no value.",
                        [&](const PathData& d) { return d.switches.empty() ? "" : style.words(d.switches); }) +
           dataFunction(paths, style, "section_flags", "The flags of a command path that name a section of config.yaml.",
                        [&](const PathData& d) { return d.sectionFlags.empty() ? "" : style.words(d.sectionFlags); });
}

// Prints the section names under "config" in config.yaml (any indentation, quotes removed).
constexpr std::string_view sectionsAwk =
    R"SH(/^[^[:space:]#]/ { inside = ($0 ~ /^config[[:space:]]*:[[:space:]]*$/); indent = 0; next }
        inside && /^[[:space:]]+[^[:space:]#-]/ {
            match($0, /^[[:space:]]+/)
            if (!indent) indent = RLENGTH
            if (RLENGTH != indent) next
            key = substr($0, indent + 1)
            sub(/[[:space:]]*:([[:space:]].*)?$/, "", key)
            first = substr(key, 1, 1)
            if (first == q || first == "\"") key = substr(key, 2, length(key) - 2)
            print key
        })SH";

constexpr std::string_view generatedNote = "Generated by ravix-docgen from ravix's command tree; do not edit.";

constexpr std::string_view bashWalk = R"SH(# The section names under "config" in config.yaml in the working directory.
_ravix_config_sections() {
    [[ -r config.yaml ]] || return 0
    awk -v q="'" '@AWK@' config.yaml
}

_ravix() {
    local REPLY cur=${COMP_WORDS[COMP_CWORD]} prev= word path= topic= help=0 stopped=0 skip=0 i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    # Follow the command words as the dispatcher does: a flag word without "=" takes the next
    # word as its value unless the flag takes none; the first unknown word ends the walk.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((skip)); then
            [[ $word == = ]] || skip=0 # the shell splits "--flag=value" at "="
            continue
        fi
        case $word in
        --) return 0 ;;
        =) skip=1 ;;
        --*=*) ;;
        -*)
            _ravix_switches "$path"
            if [[ $word == --* || ${#word} -eq 2 ]] && [[ " $REPLY " != *" $word "* ]]; then skip=1; fi
            ;;
        *)
            ((stopped)) && continue
            if ((help)); then
                _ravix_commands "$topic"
                if [[ " $REPLY " == *" $word "* ]]; then topic=${topic:+$topic }$word; else stopped=1; fi
            else
                _ravix_commands "$path"
                if [[ " $REPLY " == *" $word "* ]]; then
                    path=${path:+$path }$word
                    [[ $path == help ]] && help=1
                else
                    stopped=1
                fi
            fi
            ;;
        esac
    done

    # The value of a flag: "--config=", "--config=x" split or whole, or "--config x".
    local flag= prefix=
    if [[ $cur == = ]]; then
        flag=$prev cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        flag=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        flag=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
    elif ((skip)); then
        flag=$prev
    fi
    if [[ -n $flag ]]; then
        _ravix_section_flags "$path"
        if [[ " $REPLY " == *" $flag "* ]]; then
            local sections
            sections=$(_ravix_config_sections)
            COMPREPLY=($(compgen -P "$prefix" -W "$sections" -- "$cur"))
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        _ravix_flags "$path"
        COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
        return 0
    fi
    ((stopped)) && return 0
    if ((help)); then _ravix_commands "$topic"; else _ravix_commands "$path"; fi
    # Below a leaf command nothing but its flags can follow.
    [[ -z $REPLY ]] && ((!help)) && _ravix_flags "$path"
    COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
}
complete -F _ravix ravix
)SH";

constexpr std::string_view zshWalk = R"SH(# The section names under "config" in config.yaml in the working directory.
_ravix_config_sections() {
    [[ -r config.yaml ]] || return 0
    awk -v q="'" '@AWK@' config.yaml
}

_ravix() {
    # "node", not "path": zsh ties $path to $PATH.
    local word cur=${words[CURRENT]} node= topic= flag= help=0 stopped=0 skip=0 i
    local -a reply names
    # Follow the command words as the dispatcher does (see the bash completion of ravix).
    for ((i = 2; i < CURRENT; i++)); do
        word=${words[i]}
        if ((skip)); then skip=0; continue; fi
        case $word in
        --) return 1 ;;
        --*=*) ;;
        -*)
            _ravix_switches "$node"
            if [[ $word == --* || ${#word} -eq 2 ]] && ((!${reply[(Ie)$word]})); then skip=1; fi
            ;;
        *)
            ((stopped)) && continue
            if ((help)); then _ravix_commands "$topic"; else _ravix_commands "$node"; fi
            names=(${reply%%:*})
            if ((!${names[(Ie)$word]})); then
                stopped=1
            elif ((help)); then
                topic=${topic:+$topic }$word
            else
                node=${node:+$node }$word
                [[ $node == help ]] && help=1
            fi
            ;;
        esac
    done

    if [[ $cur == --*=* ]]; then
        flag=${cur%%=*}
        compset -P '*='
    elif ((skip)); then
        flag=${words[CURRENT - 1]}
    fi
    if [[ -n $flag ]]; then
        _ravix_section_flags "$node"
        if ((${reply[(Ie)$flag]})); then
            local -a sections
            sections=(${(f)"$(_ravix_config_sections)"})
            compadd -a sections
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        _ravix_flags "$node"
        _describe -t flags flag reply
        return
    fi
    ((stopped)) && return 1
    if ((help)); then _ravix_commands "$topic"; else _ravix_commands "$node"; fi
    if ((${#reply})); then
        _describe -t commands command reply
    elif ((!help)); then
        _ravix_flags "$node"
        _describe -t flags flag reply
    fi
}

if [[ $funcstack[1] == _ravix ]]; then
    _ravix "$@"
else
    compdef _ravix ravix
fi
)SH";

constexpr std::string_view fishWalk = R"SH(# The section names under "config" in config.yaml in the working directory.
function __ravix_config_sections
    test -r config.yaml; or return 0
    awk -v q=\' '@AWK@' config.yaml
end

function __ravix_names
    string replace -r '\t.*' '' -- $argv
end

# The candidates for the word under the cursor, following the command words as the dispatcher
# does (see the bash completion of ravix).
function __ravix_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -e words[1]
    set -l path ''
    set -l topic ''
    set -l help 0
    set -l stopped 0
    set -l skip 0
    for word in $words
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $word
            case --
                return
            case '--*=*'
            case '-*'
                if string match -q -- '--*' $word; or test (string length -- $word) -eq 2
                    contains -- $word (__ravix_switches $path); or set skip 1
                end
            case '*'
                test $stopped -eq 1; and continue
                if test $help -eq 1
                    if contains -- $word (__ravix_names (__ravix_commands $topic))
                        set topic (string trim -- "$topic $word")
                    else
                        set stopped 1
                    end
                else if contains -- $word (__ravix_names (__ravix_commands $path))
                    set path (string trim -- "$path $word")
                    test "$path" = help; and set help 1
                else
                    set stopped 1
                end
        end
    end

    set -l flag ''
    set -l prefix ''
    if string match -q -- '--*=*' $cur
        set flag (string replace -r '=.*' '' -- $cur)
        set prefix "$flag="
    else if test $skip -eq 1
        set flag $words[-1]
    end
    if test -n "$flag"
        if contains -- $flag (__ravix_section_flags $path)
            for section in (__ravix_config_sections)
                echo "$prefix$section"
            end
        end
        return
    end
    if string match -q -- '-*' $cur
        __ravix_flags $path
        return
    end
    test $stopped -eq 1; and return
    set -l commands
    if test $help -eq 1
        set commands (__ravix_commands $topic)
    else
        set commands (__ravix_commands $path)
    end
    if test (count $commands) -gt 0
        printf '%s\n' $commands
    else if test $help -eq 0
        __ravix_flags $path
    end
end

complete -c ravix -f -a '(__ravix_complete)'
)SH";

std::string withAwk(std::string_view walk) {
    std::string text(walk);
    const auto at = text.find("@AWK@");
    return text.replace(at, 5, sectionsAwk);
}

}  // namespace

std::string bashCompletion(const CommandDoc& root) {
    DataStyle style{.prefix = "_ravix_", .fallback = "REPLY="};
    style.described = [](const auto& pairs) { return "REPLY=" + shQuote(joined(firsts(pairs))); };
    style.words = [](const auto& words) { return "REPLY=" + shQuote(joined(words)); };
    return "# bash completion for ravix                               -*- shell-script -*-\n# " +
           std::string(generatedNote) + "\n\n" + dataFunctions(pathsOf(root), style) + withAwk(bashWalk);
}

std::string zshCompletion(const CommandDoc& root) {
    DataStyle style{.prefix = "_ravix_", .fallback = "reply=()"};
    // name:description, as _describe takes them.
    style.described = [](const auto& pairs) {
        std::string items;
        for (const auto& [name, description] : pairs) items += (items.empty() ? "" : " ") + shQuote(name + ":" + description);
        return "reply=(" + items + ")";
    };
    style.words = [](const auto& words) { return "reply=(" + joined(words) + ")"; };
    return "#compdef ravix\n# zsh completion for ravix. " + std::string(generatedNote) + "\n\n" +
           dataFunctions(pathsOf(root), style) + withAwk(zshWalk);
}

std::string fishCompletion(const CommandDoc& root) {
    DataStyle style{.prefix = "__ravix_", .fish = true};
    // name<TAB>description, as fish shows candidates.
    style.described = [](const auto& pairs) {
        std::string items;
        for (const auto& [name, description] : pairs) items += " " + fishQuote(name) + " " + fishQuote(description);
        return pairs.empty() ? std::string() : "printf '%s\\t%s\\n'" + items;
    };
    style.words = [](const auto& words) { return "printf '%s\\n' " + joined(words); };
    return "# fish completion for ravix. " + std::string(generatedNote) + "\n\n" + dataFunctions(pathsOf(root), style) +
           withAwk(fishWalk);
}

}  // namespace docgen
