// SPDX-License-Identifier: MIT
#include "icvconv_options.h"

#include <getopt.h>
#include <langinfo.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <icvhost/icvhost.h>

#include "icv_policy.h"
#include "icvconv_route.h"
#include "text_rules.h"

namespace icvconv {

namespace {

// Starts at 256, above every character code, so these values cannot collide with the short options
// that share the switch in parse_options.
enum long_option { OPT_HELP = 256, OPT_USAGE, OPT_VERBOSE, OPT_ILLEGAL, OPT_NON_ID, OPT_RESTORE_HEX };

const option LONG_OPTIONS[] = {
    {"from-code", required_argument, nullptr, 'f'},
    {"to-code", required_argument, nullptr, 't'},
    {"output", required_argument, nullptr, 'o'},
    {"list", no_argument, nullptr, 'l'},
    {"silent", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {"help", no_argument, nullptr, OPT_HELP},
    {"usage", no_argument, nullptr, OPT_USAGE},
    {"version", no_argument, nullptr, 'V'},
    {"illegal", required_argument, nullptr, OPT_ILLEGAL},
    {"non-identical", required_argument, nullptr, OPT_NON_ID},
    {"restore-hex", no_argument, nullptr, OPT_RESTORE_HEX},
    {"jobs", required_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};

// What an option's argument is, for the message when it is missing.
const char *argument_kind(int opt)
{
    switch (opt) {
    case 'f':
    case 't':
        return "an encoding name";
    case 'o':
        return "a file name";
    case 'j':
        return "a number of threads";
    default:
        return "a policy";
    }
}

// The policy chosen for one kind of trouble, and the option that chose it.
template <class Policy> struct choice {
    // Tells a real choice from the initial value: a fresh policy is the first enumerator, such as
    // fail, which a user may also ask for.
    bool made = false;
    Policy policy{};
    std::string by;
};

// Records a choice; false when another option chose differently.
template <class Policy>
bool choose(choice<Policy> &c, Policy policy, const std::string &by, const char *what, std::string &error)
{
    // Agreeing options are accepted, and the first one stays on record. After -c, --illegal=drop
    // passes, while --illegal=hex fails with a message that names -c and --illegal=hex.
    if (c.made && c.policy != policy) {
        error = "conflicting policies: " + c.by + " and " + by + " ask for different handling of " + what;
        return false;
    }
    if (!c.made)
        c = choice<Policy>{true, policy, by};
    return true;
}

template <class Policy, size_t N>
bool policy_by_name(const icv::policy_rule<Policy> (&rules)[N], const char *name, Policy &out)
{
    // Names must match exactly, including case. On false, out has not been written, so callers
    // must not read it.
    for (const auto &rule : rules)
        if (strcmp(rule.name, name) == 0) {
            out = rule.policy;
            return true;
        }
    return false;
}

template <class Policy, size_t N> uint32_t flag_of(const icv::policy_rule<Policy> (&rules)[N], Policy policy)
{
    // The default policies carry flag 0, so choosing fail or question adds no bit.
    for (const auto &rule : rules)
        if (rule.policy == policy)
            return rule.flag;
    return 0;
}

template <class Policy, size_t N> std::string names_of(const icv::policy_rule<Policy> (&rules)[N])
{
    // Follows the table order, giving "drop, substitute, hex, fail" for the illegal rules; the
    // comma is left out before the first name.
    std::string s;
    for (const auto &rule : rules)
        s += std::string(s.empty() ? "" : ", ") + rule.name;
    return s;
}

const char TRY_HELP[] = "Try 'icvconv --help' or 'icvconv --usage' for more information.";
const char ILLEGAL_WHAT[] = "illegal input";
const char NON_ID_WHAT[] = "characters without counterpart";

// A decimal number from 1 to MAX_JOBS.
bool parse_jobs(const char *text, unsigned &jobs)
{
    unsigned n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > MAX_JOBS)
            return false;
    }
    jobs = n;
    return text[0] != '\0' && n >= 1;
}

bool is_iso2022kr(const std::string &name)
{
    // Compares canonical names, so any alias is accepted. A name unknown to the host library gives
    // null and counts as another encoding.
    const char *c = icvhost_canonical_name(name.c_str());
    return c != nullptr && strcmp(c, ISO2022KR_NAME) == 0;
}

bool is_utf8(const std::string &name)
{
    const char *c = icvhost_canonical_name(name.c_str());
    return c != nullptr && strcmp(c, UTF8_NAME) == 0;
}

// The policies the options and the target's suffixes choose, checked
// against each other as they come.
class policy_choices {
public:
    // -c: illegal input and characters without counterpart dropped.
    bool take_c();
    bool take_illegal(const char *name);
    bool take_non_id(const char *name);
    // //TRANSLIT and //IGNORE of the target.
    bool take_suffixes(uint32_t suffix_flags);
    void put(options &o) const;
    const std::string &error() const { return error_; }

private:
    bool choose_non_id(icv::non_id_policy p, const std::string &by);
    choice<icv::illegal_policy> illegal_;
    choice<icv::non_id_policy> non_id_;
    bool drop_declined_ = false;
    bool c_given_ = false;
    bool ignore_ = false;
    std::string error_;
};

// -c with transliteration, as iconv(1) takes it: transliterate, and drop
// what transliteration declines.
bool policy_choices::choose_non_id(icv::non_id_policy p, const std::string &by)
{
    const bool c_then_translit = p == icv::non_id_policy::translit && non_id_.made && non_id_.by == "-c";
    const bool translit_then_c = by == "-c" && non_id_.made && non_id_.policy == icv::non_id_policy::translit;
    if (c_then_translit || translit_then_c) {
        non_id_ = choice<icv::non_id_policy>{true, icv::non_id_policy::translit, by};
        drop_declined_ = true;
        return true;
    }
    return choose(non_id_, p, by, NON_ID_WHAT, error_);
}

bool policy_choices::take_c()
{
    c_given_ = true;
    return choose(illegal_, icv::illegal_policy::drop, "-c", ILLEGAL_WHAT, error_) &&
           choose_non_id(icv::non_id_policy::drop, "-c");
}

bool policy_choices::take_illegal(const char *name)
{
    icv::illegal_policy p;
    if (!policy_by_name(icv::ILLEGAL_RULES, name, p)) {
        error_ = std::string("invalid --illegal policy '") + name + "' (" + names_of(icv::ILLEGAL_RULES) + ")";
        return false;
    }
    return choose(illegal_, p, std::string("--illegal=") + name, ILLEGAL_WHAT, error_);
}

bool policy_choices::take_non_id(const char *name)
{
    icv::non_id_policy p;
    if (!policy_by_name(icv::NON_ID_RULES, name, p)) {
        error_ = std::string("invalid --non-identical policy '") + name + "' (" + names_of(icv::NON_ID_RULES) + ")";
        return false;
    }
    return choose_non_id(p, std::string("--non-identical=") + name);
}

// //TRANSLIT//IGNORE, as iconv(1) takes it: transliteration, and illegal
// input dropped.
bool policy_choices::take_suffixes(uint32_t suffix_flags)
{
    const bool translit = (suffix_flags & ICVHOST_NON_ID_TRANSLIT) != 0;
    if (translit && !choose_non_id(icv::non_id_policy::translit, "//TRANSLIT"))
        return false;
    ignore_ = (suffix_flags & ICVHOST_ILLEGAL_DROP) != 0;
    return !ignore_ || (choose(illegal_, icv::illegal_policy::drop, "//IGNORE", ILLEGAL_WHAT, error_) &&
                        (translit || choose_non_id(icv::non_id_policy::drop, "//IGNORE")));
}

void policy_choices::put(options &o) const
{
    if (illegal_.made)
        o.flags |= flag_of(icv::ILLEGAL_RULES, illegal_.policy);
    if (non_id_.made)
        o.flags |= flag_of(icv::NON_ID_RULES, non_id_.policy);
    o.non_id_chosen = non_id_.made;
    o.drop_declined = drop_declined_;
    // iconv(1) reports a file cut inside a character under -c and //IGNORE.
    o.cut_tail_fails = c_given_ || ignore_;
}

// One pass over the command line: what to do, the names, the files and
// the policies.
class parser {
public:
    parse_result parse(int argc, char *const *argv, const std::string &default_charset);

private:
    enum class step { next, done, refused };
    step take(int c, const std::string &opt);
    step take_action(int c, const std::string &opt);
    step refuse(const std::string &message);
    step check_conversion();

    parse_result r_;
    policy_choices policies_;
    std::string to_;
    bool restore_hex_ = false;
};

parser::step parser::refuse(const std::string &message)
{
    r_.status = EXIT_USAGE;
    r_.error = message;
    return step::refused;
}

// The options that end the parse with another action than converting.
parser::step parser::take_action(int c, const std::string &opt)
{
    switch (c) {
    case 'V':
        r_.opts.what = action::version;
        return step::done;
    case OPT_HELP:
        r_.opts.what = action::help;
        return step::done;
    case OPT_USAGE:
        r_.opts.what = action::usage;
        return step::done;
    case ':':
        return refuse("option " + opt + " needs " + argument_kind(optopt) + "\n" + TRY_HELP);
    default:
        // getopt answers -? as it answers a refused option.
        if (opt == "-?") {
            r_.opts.what = action::help;
            return step::done;
        }
        return refuse("invalid option '" + opt + "'\n" + TRY_HELP);
    }
}

parser::step parser::take(int c, const std::string &opt)
{
    options &o = r_.opts;
    switch (c) {
    case 'f':
        o.from = optarg;
        return step::next;
    case 't':
        to_ = optarg;
        return step::next;
    case 'o':
        // "-" is standard output, as for iconv(1).
        if (optarg[0] == '\0')
            return refuse(std::string("the output file name is empty: -o needs a file name (- for standard "
                                      "output)\n") +
                          TRY_HELP);
        o.output = strcmp(optarg, "-") == 0 ? "" : optarg;
        return step::next;
    case 'c':
        return policies_.take_c() ? step::next : refuse(policies_.error());
    case OPT_ILLEGAL:
        return policies_.take_illegal(optarg) ? step::next : refuse(policies_.error());
    case OPT_NON_ID:
        return policies_.take_non_id(optarg) ? step::next : refuse(policies_.error());
    case OPT_RESTORE_HEX:
        restore_hex_ = true;
        return step::next;
    case 'j':
        if (!parse_jobs(optarg, o.jobs))
            return refuse(std::string("invalid number of jobs '") + optarg + "' (1 to " + std::to_string(MAX_JOBS) +
                          ")\n" + TRY_HELP);
        return step::next;
    case 'l':
        o.what = action::list;
        return step::next;
    case 's':
        o.silent = true;
        return step::next;
    case OPT_VERBOSE:
        o.verbose = true;
        return step::next;
    default:
        return take_action(c, opt);
    }
}

// The target's suffixes, and whether this command converts the pair.
parser::step parser::check_conversion()
{
    options &o = r_.opts;
    size_t base_len = 0;
    uint32_t suffix_flags = 0;
    if (icvhost_parse_suffixes(to_.c_str(), &base_len, &suffix_flags) != 0)
        return refuse("unknown suffix in target encoding '" + to_ + "' (//TRANSLIT, //IGNORE)");
    o.to = to_.substr(0, base_len);
    if (!policies_.take_suffixes(suffix_flags))
        return refuse(policies_.error());
    if (!is_iso2022kr(o.from) && !is_iso2022kr(o.to))
        return refuse("cannot convert from " + o.from + " to " + o.to +
                      ": one side of the conversion must be ISO-2022-KR");
    if (restore_hex_ && is_iso2022kr(o.from) && !is_utf8(o.to))
        return refuse("--restore-hex works only when converting to ISO-2022-KR or to UTF-8: reading "
                      "ISO-2022-KR into " +
                      o.to +
                      ", the restored bytes would land between the two stages "
                      "instead of in the output");
    return step::next;
}

parse_result parser::parse(int argc, char *const *argv, const std::string &default_charset)
{
    options &o = r_.opts;
    optind = 0; // start afresh, also when called again
    opterr = 0;
    o.jobs = default_jobs();
    for (int c; (c = getopt_long(argc, argv, ":f:t:o:j:clsV?", LONG_OPTIONS, nullptr)) != -1;) {
        const step s = take(c, argv[optind - 1]);
        if (s != step::next)
            return r_;
    }
    for (int i = optind; i < argc; ++i)
        o.inputs.emplace_back(argv[i]);
    if (o.inputs.empty())
        o.inputs.emplace_back("-");
    if (o.what != action::convert)
        return r_;
    if (o.from.empty())
        o.from = default_charset;
    if (to_.empty())
        to_ = default_charset;
    if (check_conversion() != step::next)
        return r_;
    policies_.put(o);
    if (restore_hex_)
        o.flags |= ICVHOST_NON_ID_UNHEX | ICVHOST_ILLEGAL_UNHEX;
    return r_;
}

} // namespace

parse_result parse_options(int argc, char *const *argv, const std::string &default_charset)
{
    return parser().parse(argc, argv, default_charset);
}

std::string locale_charset()
{
    const char *cs = nl_langinfo(CODESET);
    // "ANSI_X3.4-1968" is the GNU library's name for ASCII, reported in the plain "C" locale.
    // UTF-8 contains ASCII, so the wider default still reads such text unchanged.
    if (cs == nullptr || cs[0] == '\0' || strcmp(cs, "ANSI_X3.4-1968") == 0 || strcmp(cs, "ASCII") == 0)
        return "UTF-8";
    return cs;
}

unsigned default_jobs()
{
    cpu_set_t set;
    long n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = CPU_COUNT(&set);
    if (n <= 0)
        n = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp<long>(n, 1, MAX_DEFAULT_JOBS));
}

const char USAGE_TEXT[] =
    "Usage: icvconv [-cls?V] [-f NAME] [-t NAME[//TRANSLIT][//IGNORE]] [-o FILE]\n"
    "               [-j N] [--illegal=fail|drop|substitute|hex]\n"
    "               [--non-identical=question|drop|hex|translit] [--restore-hex]\n"
    "               [--jobs=N] [--silent] [--verbose] [--help] [--usage] [--version]\n"
    "               [FILE...]";

void print_help()
{
    printf("Usage: icvconv [OPTION...] [FILE...]\n"
           "Convert text to or from ISO-2022-KR (RFC 1557).\n"
           "\n"
           "  -f, --from-code=NAME        encoding of the input (default: the locale's,\n"
           "                              UTF-8 when that is ASCII)\n"
           "  -t, --to-code=NAME          encoding of the output (default: the locale's);\n"
           "                              may end in //TRANSLIT or //IGNORE\n"
           "  -o, --output=FILE           write the output to FILE, replacing it only when\n"
           "                              the whole conversion succeeds (- for standard\n"
           "                              output)\n"
           "  -c                          drop what cannot be converted (with\n"
           "                              //TRANSLIT: what it cannot transliterate)\n"
           "      --illegal=POLICY        illegal input: fail (default), drop,\n"
           "                              substitute (\"?\") or hex (\"IL--XX\")\n"
           "      --non-identical=POLICY  characters the target lacks: fail with \"?\" in\n"
           "                              their place (default), or question (\"?\"), drop,\n"
           "                              hex (\"NI--XX\") or translit\n"
           "      --restore-hex           turn \"NI--XX\" and \"IL--XX\" in the input back\n"
           "                              into the bytes they spell (converting to\n"
           "                              ISO-2022-KR, or from it to UTF-8)\n"
           "  -j, --jobs=N                convert a regular file of %llu MiB or more\n"
           "                              between UTF-8 and ISO-2022-KR on N threads\n"
           "                              (default: the processors, at most %u); other\n"
           "                              encodings and standard input take one\n"
           "  -l, --list                  list the encodings that can be used\n"
           "  -s, --silent                no warnings\n"
           "      --verbose               name the conversion steps and each input file\n"
           "                              as it starts\n"
           "  -?, --help                  show this help and exit\n"
           "      --usage                 show a short usage and exit\n"
           "  -V, --version               show the version and exit\n"
           "\n"
           "One side must be ISO-2022-KR; the other may be UTF-8, converted directly,\n"
           "or any encoding that the C library's iconv knows, converted through\n"
           "UCS-4LE.  With no FILE, or when FILE is -, standard input is read.\n"
           "Exit status: 0 on success, 1 when the conversion fails or a character\n"
           "had no counterpart and no policy was chosen, 64 for a usage error.\n",
           static_cast<unsigned long long>(SPLIT_SIZE >> 20), MAX_DEFAULT_JOBS);
}

} // namespace icvconv
