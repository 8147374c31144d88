// Dispatch of a command line: the walk down the tree, flag parsing, help, required flags, handler.

#include <algorithm>
#include <iostream>
#include <ostream>

#include "cli/command.h"
#include "cli/quote.h"

namespace cli {
namespace {

bool isBool(const Flag* flag) { return flag && flag->type == FlagType::Bool; }

// While looking for a command word, "--name" and "-x" without "=" take the next word as their
// value unless they name a boolean flag known to `command`.
bool takesNextWord(const Command& command, std::string_view word) {
    if (word.find('=') != std::string_view::npos) return false;
    if (word.starts_with("--")) return !isBool(command.findFlag(word.substr(2)));
    return word.size() == 2 && word[0] == '-' && !isBool(command.findShorthand(word[1]));
}

// Position of the first word that is neither a flag nor a flag's value. A flag that would take
// the last word (or nothing) as its value ends the search, so that word is never a command word.
std::optional<std::size_t> firstCommandWord(const Command& command, const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") return std::nullopt;
        if (takesNextWord(command, word)) {
            if (words.size() - i - 1 <= 1) return std::nullopt;
            ++i;
        } else if (!word.empty() && word[0] != '-') {
            return i;
        }
    }
    return std::nullopt;
}

Command* findChild(const Command& command, std::string_view name) {
    for (Command* child : command.commands()) {
        if (child->name() == name) return child;
    }
    return nullptr;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Single-byte insertions, deletions and substitutions that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Sets a flag from its command-line text and marks it given.
std::optional<std::string> setFlag(Flag& flag, std::string_view value) {
    if (auto rejection = flag.set(value)) {
        const std::string display =
            flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
        return "invalid argument " + quote(value) + " for " + quote(display) + " flag: " + *rejection;
    }
    flag.changed = true;
    return std::nullopt;
}

// A word that names a flag of `command` in long form ("--sk", "--sk=..."): taken as the value
// of a flag given without one, it would carry that flag (a secret key, say) somewhere else.
bool isKnownLongFlag(const Command& command, std::string_view word) {
    if (!word.starts_with("--")) return false;
    const std::string_view body = word.substr(2);
    return !body.empty() && command.findFlag(body.substr(0, body.find('='))) != nullptr;
}

// The next word as the value of a flag given without "="; nullopt when there is none or when
// it is another flag of the command, which the user most likely forgot a value before.
std::optional<std::string_view> nextValue(const Command& command, const std::vector<std::string>& words,
                                          std::size_t& next) {
    if (next >= words.size() || isKnownLongFlag(command, words[next])) return std::nullopt;
    return words[next++];
}

// "--name", "--name=value" or "--name value"; `next` is advanced past a value taken from it.
std::optional<std::string> parseLongFlag(const Command& command, std::string_view word,
                                         const std::vector<std::string>& words, std::size_t& next) {
    const std::string_view body = word.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') return "bad flag syntax: " + std::string(word);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    Flag* flag = command.findFlag(name);
    if (!flag) return "unknown flag: --" + std::string(name);
    if (equals != std::string_view::npos) return setFlag(*flag, body.substr(equals + 1));
    if (flag->type == FlagType::Bool) return setFlag(*flag, "true");
    if (const auto value = nextValue(command, words, next)) return setFlag(*flag, *value);
    return "flag needs an argument: " + std::string(word);
}

// A group of shorthands after one hyphen: booleans may share it; the first flag that takes a
// value takes the rest of the group ("-n=v" or "-nv") or else the next word.
std::optional<std::string> parseShorthands(const Command& command, std::string_view word,
                                           const std::vector<std::string>& words, std::size_t& next) {
    const std::string_view wholeGroup = word.substr(1);
    std::string_view group = wholeGroup;
    while (!group.empty()) {
        const char shorthand = group[0];
        Flag* flag = command.findShorthand(shorthand);
        const std::string character = quoteChar(static_cast<unsigned char>(shorthand));
        if (!flag) return "unknown shorthand flag: " + character + " in -" + std::string(wholeGroup);
        std::optional<std::string> failure;
        if (group.size() >= 2 && group[1] == '=') {
            failure = setFlag(*flag, group.substr(2));
            group = {};
        } else if (flag->type == FlagType::Bool) {
            failure = setFlag(*flag, "true");
            group.remove_prefix(1);
        } else if (group.size() > 1) {
            failure = setFlag(*flag, group.substr(1));
            group = {};
        } else if (const auto value = nextValue(command, words, next)) {
            failure = setFlag(*flag, *value);
            group = {};
        } else {
            return "flag needs an argument: " + character + " in -" + std::string(group);
        }
        if (failure) return failure;
    }
    return std::nullopt;
}

// Sets the flags named by `words` on `command` and collects the other words, in order.
std::optional<std::string> parseFlags(const Command& command, const std::vector<std::string>& words,
                                      std::vector<std::string>& positional) {
    std::size_t next = 0;
    while (next < words.size()) {
        const std::string& word = words[next++];
        if (word.size() < 2 || word[0] != '-') {
            positional.push_back(word);
            continue;
        }
        if (word == "--") {
            positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(next),
                              words.end());
            break;
        }
        auto failure = word[1] == '-' ? parseLongFlag(command, word, words, next)
                                      : parseShorthands(command, word, words, next);
        if (failure) return failure;
    }
    return std::nullopt;
}

}  // namespace

// Carries one dispatch: the tree, the two output streams, and the root's `help` command.
class Dispatcher {
public:
    Dispatcher(Command& root, std::ostream& out, std::ostream& err) : root_(root), out_(out), err_(err) {}

    std::optional<std::string> dispatch(const std::vector<std::string>& args) {
        attachHelpCommand();
        root_.resetFlags();
        Walk walk = walkFrom(args);
        if (walk.unknownWord) {
            std::string message = "unknown command " + quote(*walk.unknownWord) + " for " +
                                  quote(root_.commandPath()) + suggestions(*walk.unknownWord);
            err_ << "Error: " << message << "\nRun '" << root_.commandPath() << " --help' for usage.\n";
            return message;
        }
        Command& command = *walk.command;
        std::vector<std::string> positional;
        if (auto failure = parseFlags(command, walk.words, positional))
            return refuse(command, std::move(*failure));
        if (command.getBool("help").value_or(false) || !command.run) {
            out_ << command.helpText();
            return std::nullopt;
        }
        if (auto missing = missingRequired(command)) return refuse(command, std::move(*missing));
        if (&command == root_.helpCommand_.get()) {
            showHelpTopic(positional);  // on this dispatch's streams
            return std::nullopt;
        }
        command.run(command, positional);
        return std::nullopt;
    }

private:
    // Where the command words lead: the command reached, the words left for its flags, and the
    // word the root refused (then the command is the root).
    struct Walk {
        Command* command;
        std::vector<std::string> words;
        std::optional<std::string> unknownWord;
    };

    Walk walkFrom(std::vector<std::string> words) const {
        Command* command = &root_;
        while (const auto index = firstCommandWord(*command, words)) {
            Command* child = findChild(*command, words[*index]);
            if (!child) break;
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(*index));
            command = child;
        }
        Walk walk{command, std::move(words), std::nullopt};
        if (command == &root_ && !root_.children_.empty()) {
            if (const auto index = firstCommandWord(root_, walk.words)) walk.unknownWord = walk.words[*index];
        }
        return walk;
    }

    // The root gets a `help` child, always listed last, while it has other children.
    void attachHelpCommand() {
        if (!root_.helpCommand_) {
            root_.helpCommand_ = std::make_unique<Command>();
            root_.helpCommand_->use = "help [command]";
            root_.helpCommand_->shortText = "Help about any command";
            // A dispatch shows the topic on its own streams; run by hand, the handler uses the
            // standard ones. It holds nothing, so it outlives every dispatch safely.
            root_.helpCommand_->run = [](Command& self, const std::vector<std::string>& topic) {
                if (self.parent()) Dispatcher(*self.parent(), std::cout, std::cerr).showHelpTopic(topic);
            };
        }
        Command& help = *root_.helpCommand_;
        std::erase(root_.children_, &help);
        if (root_.children_.empty()) return;
        root_.addCommand(help);
    }

public:
    void showHelpTopic(const std::vector<std::string>& topic) {
        const Walk walk = walkFrom(topic);
        if (walk.unknownWord) {
            err_ << "Unknown help topic " << quoteWords(topic) << '\n' << root_.usageText();
        } else {
            out_ << walk.command->helpText();
        }
    }

private:
    // Children of the root whose names are close to `word` or start with it, ignoring case.
    std::string suggestions(std::string_view word) const {
        const std::string typed = asciiLower(word);
        std::string text;
        for (const Command* child : root_.children_) {
            if (child == root_.helpCommand_.get()) continue;
            const std::string name = asciiLower(child->name());
            if (editDistance(typed, name) <= 2 || name.starts_with(typed)) {
                // Appended piece by piece: "\t" + name draws a false -Wrestrict from GCC 12 at -O3.
                text += '\t';
                text += child->name();
                text += '\n';
            }
        }
        return text.empty() ? text : "\n\nDid you mean this?\n" + text;
    }

    static std::optional<std::string> missingRequired(const Command& command) {
        std::vector<Flag*> flags = command.ownFlags();
        const std::vector<Flag*> inherited = command.inheritedFlags();
        flags.insert(flags.end(), inherited.begin(), inherited.end());
        std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
        std::string names;
        for (const Flag* flag : flags) {
            if (!flag->required || flag->changed) continue;
            if (!names.empty()) names += ", ";
            names += '"' + flag->name + '"';
        }
        if (names.empty()) return std::nullopt;
        return "required flag(s) " + names + " not set";
    }

    std::string refuse(const Command& command, std::string message) {
        err_ << "Error: " << message << '\n' << command.usageText() << '\n';
        return message;
    }

    Command& root_;
    std::ostream& out_;
    std::ostream& err_;
};

std::optional<std::string> dispatch(Command& root, const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err) {
    return Dispatcher(root, out, err).dispatch(args);
}

}  // namespace cli
