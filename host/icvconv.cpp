// icvconv: converts text to or from ISO-2022-KR, with the habits of iconv(1).
//
// Two stages run one after the other with UCS-4LE between them: the input
// side decodes into UCS-4LE, the output side encodes from it.  The
// ISO-2022-KR side is a conversion module loaded through icvhost; the other
// side is the C library's iconv.  Input is read in fixed-size chunks; a
// character cut by a chunk end is carried over to the next chunk.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "icvhost.h"

namespace {

constexpr size_t CHUNK_SIZE = 64 * 1024;  // input bytes read at a time
constexpr size_t PIVOT_SIZE = 64 * 1024;  // UCS-4LE bytes between the stages
constexpr size_t OUTPUT_SIZE = 64 * 1024; // output bytes written at a time
constexpr size_t UCS4_SIZE = 4;
constexpr size_t NOT_FOUND = static_cast<size_t>(-1);
const size_t CONVERT_FAILED = static_cast<size_t>(-1);

const char PIVOT_NAME[] = "UCS-4LE";
const char ISO2022KR_NAME[] = "ISO2022-KR";
const char STDIN_NAME[] = "(standard input)";
const char INCOMPLETE[] = "incomplete character or shift sequence at end of input, ";

constexpr int EXIT_CONVERSION_FAILED = 1;
constexpr int EXIT_USAGE = 64;

// What happens to input that the decoding stage rejects.
enum class illegal_policy { fail, drop, substitute, hex };
// What happens to a character that the encoding stage cannot represent.
enum class non_id_policy { question, drop, hex, translit };

// The same precedence as the module's own policy chains.
illegal_policy illegal_policy_of(uint32_t flags)
{
    if (flags & ICVHOST_ILLEGAL_DROP)
        return illegal_policy::drop;
    if (flags & ICVHOST_ILLEGAL_SUBSTITUTE)
        return illegal_policy::substitute;
    if (flags & ICVHOST_ILLEGAL_HEX)
        return illegal_policy::hex;
    return illegal_policy::fail;
}

non_id_policy non_id_policy_of(uint32_t flags)
{
    if (flags & ICVHOST_NON_ID_DROP)
        return non_id_policy::drop;
    if (flags & ICVHOST_NON_ID_HEX)
        return non_id_policy::hex;
    if (flags & ICVHOST_NON_ID_TRANSLIT)
        return non_id_policy::translit;
    return non_id_policy::question;
}

// A failure that ends the run with exit status `status`.
struct run_error : std::runtime_error {
    int status;
    run_error(const std::string &message, int status_ = EXIT_CONVERSION_FAILED)
        : std::runtime_error(message), status(status_)
    {
    }
};

std::string errno_text(int e) { return strerror(e); }

// "NI--XX" / "IL--XX" spelling of one byte, as in the module's output.
std::string hex_string(const char *prefix, unsigned char byte)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    return std::string(prefix) + DIGITS[byte >> 4] + DIGITS[byte & 0x0F];
}

// ASCII text as UCS-4LE bytes.
std::string ucs4le_of(const std::string &ascii)
{
    std::string s;
    for (char c : ascii)
        s.append({c, '\0', '\0', '\0'});
    return s;
}

uint32_t ucs4le_value(const char *p)
{
    uint32_t v = 0;
    for (size_t i = 0; i < UCS4_SIZE; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

std::string code_point_text(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(v));
    return buf;
}

// One conversion step with the calling conventions of iconv(3): either the
// C library's iconv or a conversion module.
class stage {
public:
    // The C library's conversion; `user_name` is the user's side of it.
    static stage library(const std::string &to, const std::string &from, const std::string &user_name)
    {
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            const int e = errno;
            throw run_error("encoding '" + user_name + "' is not supported by the C library's iconv: " +
                            errno_text(e));
        }
        stage s;
        s.cd_ = cd;
        return s;
    }

    // A module descriptor; `drop_all` asks for dropping through a control
    // request, as -c does.
    static stage module(const char *from, const char *to, uint32_t flags, bool drop_all)
    {
        icvhost_error err;
        icvhost *h = icvhost_open(from, to, flags, &err);
        if (h == nullptr)
            throw run_error(err.message);
        stage s;
        s.module_ = h;
        int32_t on = 1;
        if (drop_all && icvhost_ctl(h, ICVHOST_CTL_SET_DROP, &on) != 0)
            throw run_error("cannot set the drop policy: " + errno_text(errno));
        return s;
    }

    stage(stage &&other) noexcept
        : cd_(std::exchange(other.cd_, reinterpret_cast<iconv_t>(-1))), module_(std::exchange(other.module_, nullptr))
    {
    }
    stage &operator=(stage &&other) noexcept
    {
        std::swap(cd_, other.cd_);
        std::swap(module_, other.module_);
        return *this;
    }
    ~stage()
    {
        if (module_ != nullptr)
            icvhost_close(module_);
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }

    bool is_module() const { return module_ != nullptr; }

    // The flags word of a module descriptor.
    uint32_t flags() const
    {
        int32_t value = 0;
        if (icvhost_ctl(module_, ICVHOST_CTL_GET_FLAGS, &value) != 0)
            throw run_error("cannot read the conversion flags: " + errno_text(errno));
        return static_cast<uint32_t>(value);
    }

    // As iconv(3); in == NULL flushes, in and out NULL reset.
    size_t convert(char **in, size_t *inleft, char **out, size_t *outleft)
    {
        if (module_ != nullptr)
            return icvhost_convert(module_, in, inleft, out, outleft);
        return iconv(cd_, in, inleft, out, outleft);
    }

    void reset() { convert(nullptr, nullptr, nullptr, nullptr); }

private:
    stage() = default;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    icvhost *module_ = nullptr;
};

// The output buffer and the file it goes to.
class sink {
public:
    sink(int fd, std::string name) : fd_(fd), name_(std::move(name)), buf_(OUTPUT_SIZE) { clear(); }

    char **pos() { return &pos_; }
    size_t *room() { return &room_; }
    bool empty() const { return pos_ == buf_.data(); }

    void drain()
    {
        const char *p = buf_.data();
        while (p < pos_) {
            const ssize_t n = write(fd_, p, static_cast<size_t>(pos_ - p));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw run_error("write error on " + name_ + ": " + errno_text(errno));
            p += n;
        }
        clear();
    }

private:
    void clear()
    {
        pos_ = buf_.data();
        room_ = buf_.size();
    }

    int fd_;
    std::string name_;
    std::vector<char> buf_;
    char *pos_ = nullptr;
    size_t room_ = 0;
};

// A place in the current input file.
struct position {
    uint64_t byte = 0;  // bytes before it
    uint64_t chars = 0; // characters decoded before it
};

std::string at(const position &p)
{
    return "byte offset " + std::to_string(p.byte) + ", character offset " + std::to_string(p.chars);
}

// The decoding stage's progress through one piece of input.
struct decode_run {
    char *in;
    size_t left;
    char *out;
    size_t room;
    uint64_t chars = 0; // characters decoded, replacements not counted
};

enum class decode_stop { input_used, incomplete, pivot_full, illegal };

// Puts the replacement of one rejected input byte into the pivot; false
// when it does not fit.
bool replace_illegal_byte(decode_run &r, illegal_policy policy)
{
    const auto byte = static_cast<unsigned char>(*r.in);
    std::string text;
    if (policy == illegal_policy::substitute)
        text = ucs4le_of("?");
    else if (policy == illegal_policy::hex)
        text = ucs4le_of(hex_string("IL--", byte));
    if (text.size() > r.room)
        return false;
    memcpy(r.out, text.data(), text.size());
    r.out += text.size();
    r.room -= text.size();
    ++r.in;
    --r.left;
    return true;
}

// Decodes until the input is used, ends inside a character, the pivot is
// full, or a rejected byte meets the fail policy.  Rejected bytes are
// handled one at a time.
decode_stop decode(stage &a, decode_run &r, illegal_policy policy)
{
    while (r.left > 0) {
        const char *out_before = r.out;
        const size_t ret = a.convert(&r.in, &r.left, &r.out, &r.room);
        const int e = errno;
        r.chars += static_cast<size_t>(r.out - out_before) / UCS4_SIZE;
        if (ret != CONVERT_FAILED)
            continue;
        switch (e) {
        case E2BIG:
            return decode_stop::pivot_full;
        case EINVAL:
            return decode_stop::incomplete;
        case EILSEQ:
            if (policy == illegal_policy::fail)
                return decode_stop::illegal;
            if (!replace_illegal_byte(r, policy))
                return decode_stop::pivot_full;
            break;
        default:
            throw run_error("conversion failed: " + errno_text(e));
        }
    }
    return decode_stop::input_used;
}

struct settings {
    std::string from;   // as given, suffixes removed
    std::string to;     // as given, suffixes removed
    uint32_t flags = 0; // from options and target suffixes
    bool drop_all = false;
};

// The two stages with the buffers between them, run over one input file
// after another.
class converter {
public:
    converter(const settings &s, sink &out) : out_(out), pivot_(PIVOT_SIZE), scratch_(PIVOT_SIZE), chunk_(CHUNK_SIZE)
    {
        const char *from = icvhost_canonical_name(s.from.c_str());
        const char *to = icvhost_canonical_name(s.to.c_str());
        const bool from_ours = from != nullptr && strcmp(from, ISO2022KR_NAME) == 0;
        const bool to_ours = to != nullptr && strcmp(to, ISO2022KR_NAME) == 0;
        if (!from_ours && !to_ours)
            throw run_error("cannot convert from " + s.from + " to " + s.to +
                            ": one side of the conversion must be ISO-2022-KR");
        const std::string from_name = from ? from : s.from;
        const std::string to_name = to ? to : s.to;

        // The module stages first: their flags word decides the policies of
        // the library stages.
        if (from_ours) {
            a_.emplace(stage::module(ISO2022KR_NAME, PIVOT_NAME, s.flags, s.drop_all));
            shadow_.emplace(stage::module(ISO2022KR_NAME, PIVOT_NAME, s.flags, s.drop_all));
        }
        if (to_ours)
            b_.emplace(stage::module(PIVOT_NAME, ISO2022KR_NAME, s.flags, s.drop_all));
        const uint32_t flags = from_ours ? a_->flags() : b_->flags();
        illegal_ = illegal_policy_of(flags);
        non_id_ = non_id_policy_of(flags);
        if (!from_ours) {
            a_.emplace(stage::library(PIVOT_NAME, from_name, s.from));
            shadow_.emplace(stage::library(PIVOT_NAME, from_name, s.from));
        }
        if (!to_ours) {
            const std::string target = non_id_ == non_id_policy::translit ? to_name + "//TRANSLIT" : to_name;
            b_.emplace(stage::library(target, PIVOT_NAME, s.to));
        }
    }

    // Converts one input file and ends its output in the initial state.
    void run(int fd, const std::string &name)
    {
        name_ = name;
        try {
            convert_all(fd);
            finish();
        } catch (const run_error &) {
            close_output();
            throw;
        }
    }

private:
    stage &a() { return *a_; }
    stage &shadow() { return *shadow_; }
    stage &b() { return *b_; }

    [[noreturn]] void fail(const std::string &what, const position &p)
    {
        throw run_error(name_ + ": " + what + at(p));
    }

    size_t read_some(int fd, char *buf, size_t size)
    {
        for (;;) {
            const ssize_t n = read(fd, buf, size);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                throw run_error(name_ + ": read error: " + errno_text(errno));
        }
    }

    void convert_all(int fd)
    {
        size_t carry = 0; // bytes of an incomplete character kept from the last chunk
        chunk_start_ = position{};
        for (;;) {
            if (carry == chunk_.size())
                fail("character too long at ", chunk_start_);
            const size_t n = read_some(fd, chunk_.data() + carry, chunk_.size() - carry);
            if (n == 0)
                break;
            carry = convert_chunk(carry + n);
        }
        if (carry > 0)
            fail(INCOMPLETE, chunk_start_);
    }

    // Converts chunk_[0..len); returns the length of an incomplete tail,
    // which is moved to the chunk's start.
    size_t convert_chunk(size_t len)
    {
        decode_run r{chunk_.data(), len, nullptr, 0};
        for (;;) {
            char *batch_in = r.in;
            batch_start_ = position{chunk_start_.byte + static_cast<uint64_t>(batch_in - chunk_.data()),
                                    chunk_start_.chars + r.chars};
            r.out = pivot_.data() + pivot_used_;
            r.room = pivot_.size() - pivot_used_;
            const decode_stop stop = decode(a(), r, illegal_);
            pivot_used_ = static_cast<size_t>(r.out - pivot_.data());
            encode_batch(batch_in, static_cast<size_t>(r.in - batch_in));
            if (stop == decode_stop::illegal)
                fail("illegal input sequence at ", here(r));
            if (stop == decode_stop::input_used || stop == decode_stop::incomplete)
                break;
        }
        chunk_start_ = here(r);
        memmove(chunk_.data(), r.in, r.left);
        return r.left;
    }

    position here(const decode_run &r) const
    {
        return position{chunk_start_.byte + static_cast<uint64_t>(r.in - chunk_.data()), chunk_start_.chars + r.chars};
    }

    // Encodes the pivot, then brings the shadow decoder past the batch's
    // input so that it stands where the next batch starts.
    void encode_batch(char *batch_in, size_t batch_len)
    {
        const size_t bad = encode_pivot();
        if (bad != NOT_FOUND)
            fail(rejected(bad), locate(batch_in, batch_len, bad));
        decode_run r{batch_in, batch_len, scratch_.data(), scratch_.size()};
        decode(shadow(), r, illegal_);
    }

    // The input position of the character at pivot offset `offset`: the
    // shadow decoder replays the batch up to it.
    position locate(char *batch_in, size_t batch_len, size_t offset)
    {
        const size_t limit = offset > pivot_carried_ ? offset - pivot_carried_ : 0;
        decode_run r{batch_in, batch_len, scratch_.data(), limit};
        decode(shadow(), r, illegal_);
        return position{batch_start_.byte + static_cast<uint64_t>(r.in - batch_in), batch_start_.chars + r.chars};
    }

    std::string rejected(size_t offset) const
    {
        if (offset + UCS4_SIZE > pivot_used_)
            return "cannot convert at ";
        return "cannot convert character " + code_point_text(ucs4le_value(pivot_.data() + offset)) + " at ";
    }

    // Encodes the pivot into the output.  Returns NOT_FOUND, or the pivot
    // offset of a character that cannot be converted.  A cut character at
    // the end stays in the pivot for the next batch.
    size_t encode_pivot()
    {
        char *in = pivot_.data();
        size_t left = pivot_used_;
        while (left > 0) {
            if (b().convert(&in, &left, out_.pos(), out_.room()) != CONVERT_FAILED)
                break;
            const int e = errno;
            if (e == E2BIG && !out_.empty()) {
                out_.drain();
            } else if (e == EINVAL) {
                break;
            } else if (e == EILSEQ && !b().is_module() && replace_non_identical(in)) {
                in += UCS4_SIZE;
                left -= UCS4_SIZE;
            } else if (e == EILSEQ) {
                return static_cast<size_t>(in - pivot_.data());
            } else {
                throw run_error(name_ + ": conversion failed: " + errno_text(e));
            }
        }
        memmove(pivot_.data(), in, left);
        pivot_used_ = pivot_carried_ = left;
        return NOT_FOUND;
    }

    // Writes the replacement of a character that the library cannot encode;
    // false when the replacement cannot be encoded either.
    bool replace_non_identical(const char *ucs4)
    {
        std::string text;
        switch (non_id_) {
        case non_id_policy::drop:
            return true;
        case non_id_policy::hex:
            for (size_t i = 0; i < UCS4_SIZE; ++i)
                text += hex_string("NI--", static_cast<unsigned char>(ucs4[i]));
            break;
        case non_id_policy::question:
        case non_id_policy::translit:
            text = "?";
            break;
        }
        std::string ucs4_text = ucs4le_of(text);
        char *in = ucs4_text.data();
        size_t left = ucs4_text.size();
        while (b().convert(&in, &left, out_.pos(), out_.room()) == CONVERT_FAILED) {
            if (errno != E2BIG || out_.empty())
                return false;
            out_.drain();
        }
        return true;
    }

    // End of input: what the decoder still holds, then the encoder's shift
    // back to the initial state.
    void finish()
    {
        const position end = chunk_start_;
        for (;;) {
            char *out = pivot_.data() + pivot_used_;
            size_t room = pivot_.size() - pivot_used_;
            const size_t ret = a().convert(nullptr, nullptr, &out, &room);
            const int e = errno;
            pivot_used_ = static_cast<size_t>(out - pivot_.data());
            if (ret == CONVERT_FAILED && e != E2BIG)
                throw run_error(name_ + ": conversion failed: " + errno_text(e));
            if (encode_pivot() != NOT_FOUND)
                fail("cannot convert at ", end);
            if (ret != CONVERT_FAILED)
                break;
        }
        if (pivot_used_ > 0)
            fail(INCOMPLETE, end);
        flush_output();
        shadow().reset();
    }

    void flush_output()
    {
        while (b().convert(nullptr, nullptr, out_.pos(), out_.room()) == CONVERT_FAILED) {
            if (errno != E2BIG || out_.empty())
                throw run_error(name_ + ": cannot end the output: " + errno_text(errno));
            out_.drain();
        }
        out_.drain();
    }

    // After a failure: the text converted so far goes out, ending in the
    // initial shift state.
    void close_output()
    {
        try {
            flush_output();
        } catch (const run_error &) {
        }
    }

    sink &out_;
    std::optional<stage> a_;      // the decoder
    std::optional<stage> shadow_; // a second decoder that trails a_ by one batch
    std::optional<stage> b_;      // the encoder
    illegal_policy illegal_ = illegal_policy::fail;
    non_id_policy non_id_ = non_id_policy::question;
    std::vector<char> pivot_;
    size_t pivot_used_ = 0;
    size_t pivot_carried_ = 0; // bytes at the pivot's start left from the last batch
    std::vector<char> scratch_;
    std::vector<char> chunk_;
    std::string name_;
    position chunk_start_; // where chunk_[0] stands in the file
    position batch_start_; // where the current batch began
};

// The locale's character set, UTF-8 when the locale only knows ASCII.
std::string locale_charset()
{
    const char *cs = nl_langinfo(CODESET);
    if (cs == nullptr || cs[0] == '\0' || strcmp(cs, "ANSI_X3.4-1968") == 0 || strcmp(cs, "ASCII") == 0)
        return "UTF-8";
    return cs;
}

void print_help()
{
    printf("Usage: icvconv [OPTION...] [FILE...]\n"
           "Convert text to or from ISO-2022-KR (RFC 1557).\n"
           "\n"
           "  -f, --from-code=NAME        encoding of the input (default: the locale's,\n"
           "                              UTF-8 when that is ASCII)\n"
           "  -t, --to-code=NAME          encoding of the output (default: the locale's);\n"
           "                              may end in //TRANSLIT or //IGNORE\n"
           "  -o, --output=FILE           write the output to FILE\n"
           "  -c                          drop what cannot be converted\n"
           "      --illegal=POLICY        illegal input: fail (default), drop,\n"
           "                              substitute (\"?\") or hex (\"IL--XX\")\n"
           "      --non-identical=POLICY  characters the target lacks: question (\"?\",\n"
           "                              default), drop, hex (\"NI--XX\") or translit\n"
           "      --restore-hex           turn \"NI--XX\" and \"IL--XX\" in the input back\n"
           "                              into the bytes they spell\n"
           "  -l, --list                  list the conversion modules found\n"
           "      --help                  show this help and exit\n"
           "      --version               show the version and exit\n"
           "\n"
           "One side must be ISO-2022-KR; the other may be any encoding that the C\n"
           "library's iconv knows.  With no FILE, or when FILE is -, standard input\n"
           "is read.  Modules are looked for in $ICVHOST_MODULE_DIR (an absolute\n"
           "path), else in the directory " ICVHOST_MODULE_SUBDIR " beside the host library.\n"
           "Exit status: 0 on success, 1 when the conversion fails, 64 for a usage\n"
           "error.\n");
}

void list_one(const char *from, const char *to, void *) { printf("%s -> %s\n", from, to); }

int list_modules()
{
    icvhost_error err;
    const int n = icvhost_list(list_one, nullptr, &err);
    if (n < 0)
        throw run_error(err.message);
    if (n == 0)
        throw run_error(std::string("no conversion modules in ") + icvhost_module_dir());
    return EXIT_SUCCESS;
}

struct command_line {
    settings conv;
    std::string output;
    std::vector<std::string> inputs;
    bool list = false;
};

enum long_option { OPT_HELP = 256, OPT_VERSION, OPT_ILLEGAL, OPT_NON_ID, OPT_RESTORE_HEX };

uint32_t illegal_flags(const std::string &v)
{
    if (v == "fail")
        return 0;
    if (v == "drop")
        return ICVHOST_ILLEGAL_DROP;
    if (v == "substitute")
        return ICVHOST_ILLEGAL_SUBSTITUTE;
    if (v == "hex")
        return ICVHOST_ILLEGAL_HEX;
    throw run_error("invalid --illegal policy '" + v + "' (fail, drop, substitute or hex)", EXIT_USAGE);
}

uint32_t non_id_flags(const std::string &v)
{
    if (v == "question")
        return 0;
    if (v == "drop")
        return ICVHOST_NON_ID_DROP;
    if (v == "hex")
        return ICVHOST_NON_ID_HEX;
    if (v == "translit")
        return ICVHOST_NON_ID_TRANSLIT;
    throw run_error("invalid --non-identical policy '" + v + "' (question, drop, hex or translit)", EXIT_USAGE);
}

// Parses the arguments; exits itself for --help and --version.
command_line parse(int argc, char **argv)
{
    static const option LONG_OPTIONS[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"illegal", required_argument, nullptr, OPT_ILLEGAL},
        {"non-identical", required_argument, nullptr, OPT_NON_ID},
        {"restore-hex", no_argument, nullptr, OPT_RESTORE_HEX},
        {nullptr, 0, nullptr, 0},
    };
    command_line cl;
    std::string to;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "f:t:o:cl", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'f':
            cl.conv.from = optarg;
            break;
        case 't':
            to = optarg;
            break;
        case 'o':
            cl.output = optarg;
            break;
        case 'c':
            cl.conv.drop_all = true;
            break;
        case 'l':
            cl.list = true;
            break;
        case OPT_HELP:
            print_help();
            exit(EXIT_SUCCESS);
        case OPT_VERSION:
            printf("icvconv (iso2022kr-iconv) %s\n", ICVCONV_VERSION);
            exit(EXIT_SUCCESS);
        case OPT_ILLEGAL:
            cl.conv.flags |= illegal_flags(optarg);
            break;
        case OPT_NON_ID:
            cl.conv.flags |= non_id_flags(optarg);
            break;
        case OPT_RESTORE_HEX:
            cl.conv.flags |= ICVHOST_NON_ID_UNHEX | ICVHOST_ILLEGAL_UNHEX;
            break;
        default:
            throw run_error(std::string("invalid option '") + argv[optind - 1] + "'\nTry 'icvconv --help'.",
                            EXIT_USAGE);
        }
    }
    for (int i = optind; i < argc; ++i)
        cl.inputs.emplace_back(argv[i]);
    if (cl.inputs.empty())
        cl.inputs.emplace_back("-");

    if (cl.conv.from.empty())
        cl.conv.from = locale_charset();
    if (to.empty())
        to = locale_charset();
    size_t base_len = 0;
    uint32_t suffix_flags = 0;
    if (icvhost_parse_suffixes(to.c_str(), &base_len, &suffix_flags) != 0)
        throw run_error("unknown suffix in target encoding '" + to + "' (//TRANSLIT, //IGNORE)", EXIT_USAGE);
    cl.conv.to = to.substr(0, base_len);
    cl.conv.flags |= suffix_flags;
    return cl;
}

int open_output(const std::string &path)
{
    if (path.empty())
        return STDOUT_FILENO;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        throw run_error("cannot open output file '" + path + "': " + errno_text(errno));
    return fd;
}

int run(int argc, char **argv)
{
    const command_line cl = parse(argc, argv);
    if (cl.list)
        return list_modules();
    const int out_fd = open_output(cl.output);
    sink out(out_fd, cl.output.empty() ? "standard output" : cl.output);
    converter conv(cl.conv, out);
    for (const std::string &input : cl.inputs) {
        const bool is_stdin = input == "-";
        const int fd = is_stdin ? STDIN_FILENO : open(input.c_str(), O_RDONLY);
        if (fd < 0)
            throw run_error("cannot open input file '" + input + "': " + errno_text(errno));
        try {
            conv.run(fd, is_stdin ? STDIN_NAME : input);
        } catch (...) {
            if (!is_stdin)
                close(fd);
            throw;
        }
        if (!is_stdin)
            close(fd);
    }
    if (out_fd != STDOUT_FILENO && close(out_fd) != 0)
        throw run_error("write error on " + cl.output + ": " + errno_text(errno));
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    try {
        return run(argc, argv);
    } catch (const run_error &e) {
        fprintf(stderr, "icvconv: %s\n", e.what());
        return e.status;
    } catch (const std::exception &e) {
        fprintf(stderr, "icvconv: %s\n", e.what());
        return EXIT_CONVERSION_FAILED;
    }
}
