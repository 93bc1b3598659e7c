// dravina._core.columns: the history answer decoded straight into compact
// columns.
//
// A history answer is mostly numbers and dates: decoded as JSON into Python
// objects it costs one object per cell, which the engine would then pack
// into buffers (dravina._columns) and throw away. This decoder reads the
// answer once and writes each payload's columns into their buffers
// directly: `time` into an IsoDates (10 ASCII bytes a row, every date
// checked against the calendar), `open` … `volume` into a Numbers (an
// array.array of int64 or of doubles, and a byte per row marking nulls).
// Everything else (the envelope, the errors, fields the service may add)
// becomes the Python objects JSON decoding gives. A column that does not fit
// a buffer (ints and floats mixed, a date that is not YYYY-MM-DD, an int past
// 64 bits) becomes a list, as the schema's checks then expect.
//
// The decoder gives up (returns None) on anything it does not take as
// strict JSON: the caller decodes such a body with its general decoder, so
// what counts as malformed, and its error, is decided in one place.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "native/native.hpp"

namespace {

// clang-format off
#define COLUMNS_STATE(X)                                           \
    X(NAME, data) X(NAME, time) X(NAME, open) X(NAME, high)        \
    X(NAME, low) X(NAME, close) X(NAME, volume)                     \
    X(TEXT, code_int, "q") X(TEXT, code_float, "d")                 \
    X(KEEP, array_type) X(KEEP, numbers_type) X(KEEP, dates_type)
// clang-format on
NAT_STATE(State, COLUMNS_STATE)
State st;

using nat::Ref;

constexpr int kMaxDepth = 512;
constexpr std::size_t kDateWidth = 10;

enum class Where { Root, Data, Payload, Other };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
    return kDays[month - 1];
}

// One parse of one body. A failure sets `bad` (not ours: the caller falls
// back) or leaves a Python error set (out of memory): both return an empty Ref.
class Parser {
public:
    Parser(const char* p, const char* end) : p_(p), end_(end) {}

    Ref document() {
        Ref v = value(Where::Root);
        if (!v) return {};
        ws();
        if (p_ != end_) return fail();
        return v;
    }

    bool bad() const { return bad_; }

private:
    const char* p_;
    const char* end_;
    int depth_ = 0;
    bool bad_ = false;

    Ref fail() {
        bad_ = true;
        return {};
    }

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Past blanks and `close`, when that comes next.
    bool closes(char close) {
        ws();
        if (p_ >= end_ || *p_ != close) return false;
        ++p_;
        return true;
    }

    // What follows an element or a member: another one (past its ','), the
    // end (past `close`), or neither.
    enum class Next { More, End, Bad };
    Next after_item(char close) {
        ws();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            return Next::More;
        }
        return closes(close) ? Next::End : Next::Bad;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    Ref value(Where where) {
        ws();
        if (p_ >= end_) return fail();
        switch (*p_) {
            case '{':
                return object(where);
            case '[':
                return array();
            case '"':
                return string();
            case 't':
                return literal("true") ? nat::boolean(true) : fail();
            case 'f':
                return literal("false") ? nat::boolean(false) : fail();
            case 'n':
                return literal("null") ? nat::none() : fail();
            default:
                return number();
        }
    }

    // The extent of one JSON number at p_ (strict grammar); whether it is an int.
    bool scan_number(const char*& start, bool& integral) {
        start = p_;
        integral = true;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        return true;
    }

    static bool to_int(const char* start, const char* stop, std::int64_t& out) {
        auto [ptr, ec] = std::from_chars(start, stop, out);
        return ec == std::errc() && ptr == stop;
    }
    static bool to_float(const char* start, const char* stop, double& out) {
        auto [ptr, ec] = std::from_chars(start, stop, out);
        return ec == std::errc() && ptr == stop;
    }

    Ref number() {
        const char* start = nullptr;
        bool integral = true;
        if (!scan_number(start, integral)) return fail();
        if (integral) {
            std::int64_t v = 0;
            // an int past 64 bits is for the general decoder to accept or refuse
            if (!to_int(start, p_, v)) return fail();
            return Ref::steal(PyLong_FromLongLong(v));
        }
        double d = 0;
        if (!to_float(start, p_, d)) return fail();
        return Ref::steal(PyFloat_FromDouble(d));
    }

    static bool hex4(const char* p, unsigned& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p[i];
            unsigned d = 0;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            out = out * 16 + d;
        }
        return true;
    }

    static void put_utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A JSON string at p_ (on its opening quote) as UTF-8 text in `out`.
    bool text(std::string& out) {
        ++p_;
        const char* run = p_;
        out.clear();
        while (true) {
            if (p_ >= end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            out.append(run, p_);
            if (end_ - p_ < 2) return false;
            char e = p_[1];
            p_ += 2;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
                    p_ += 4;
                    if (cp >= 0xD800 && cp < 0xDC00) {  // a pair's high half: its low half follows
                        unsigned low = 0;
                        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 ||
                            low >= 0xE000)
                            return false;
                        p_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return false;  // a lone low half
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
            run = p_;
        }
    }

    Ref string() {
        std::string s;
        if (!text(s)) return fail();
        Ref u = Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
        if (!u && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return fail();
        }
        return u;
    }

    Ref array() {
        if (++depth_ > kMaxDepth) return fail();
        ++p_;
        std::vector<Ref> items;
        if (!closes(']')) {
            for (Next next = Next::More; next == Next::More;) {
                Ref item = value(Where::Other);
                if (!item) return {};
                items.push_back(std::move(item));
                next = after_item(']');
                if (next == Next::Bad) return fail();
            }
        }
        --depth_;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return {};
        for (std::size_t i = 0; i < items.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
        return list;
    }

    Ref object(Where where) {
        if (++depth_ > kMaxDepth) return fail();
        ++p_;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return {};
        if (closes('}')) {
            --depth_;
            return dict;
        }
        std::string name;
        while (true) {
            ws();
            if (p_ >= end_ || *p_ != '"' || !text(name)) return fail();
            PyObject* raw = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
            if (!raw) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return {};
                PyErr_Clear();
                return fail();
            }
            PyUnicode_InternInPlace(&raw);
            Ref key = Ref::steal(raw);
            ws();
            if (p_ >= end_ || *p_ != ':') return fail();
            ++p_;
            Ref item = member(where, key.get());
            if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
            Next next = after_item('}');
            if (next == Next::End) break;
            if (next == Next::Bad) return fail();
        }
        --depth_;
        return dict;
    }

    // The value of member `key` of an object found at `where`. Keys are
    // interned, so the names of the columns compare by identity.
    Ref member(Where where, PyObject* key) {
        ws();
        bool opens_object = p_ < end_ && *p_ == '{';
        bool opens_array = p_ < end_ && *p_ == '[';
        if (where == Where::Root && key == st.data && opens_object) return object(Where::Data);
        if (where == Where::Data && opens_object) return object(Where::Payload);
        if (where == Where::Payload && opens_array) {
            if (key == st.time) return compact(&Parser::dates);
            if (key == st.open || key == st.high || key == st.low || key == st.close || key == st.volume)
                return compact(&Parser::numbers);
        }
        return value(Where::Other);
    }

    // A column read by `reader`; when it does not fit, read again as a list.
    Ref compact(Ref (Parser::*reader)(bool&)) {
        const char* start = p_;
        bool fits = true;
        Ref column = (this->*reader)(fits);
        if (fits) return column;  // made, or a Python error is set
        p_ = start;
        return array();
    }

    // Each array element in turn: `one` reads it (false: it does not fit).
    template <class F>
    bool elements(bool& fits, F one) {
        ++p_;
        if (closes(']')) return true;
        while (true) {
            ws();
            if (!one()) break;
            Next next = after_item(']');
            if (next == Next::End) return true;
            if (next == Next::Bad) break;  // the list reading says what is wrong
        }
        fits = false;
        return false;
    }

    // Each cell's 8 bytes: an int64, or a double's bits, the one kind the
    // whole column has (0 where null).
    Ref numbers(bool& fits) {
        std::vector<std::int64_t> cells;
        std::string nulls;
        bool any_null = false;
        bool any_int = false;
        bool any_float = false;
        auto one = [&]() -> bool {
            if (p_ < end_ && *p_ == 'n') {
                if (!literal("null")) return false;
                any_null = true;
                nulls += '\1';
                cells.push_back(0);
                return true;
            }
            const char* start = nullptr;
            bool integral = true;
            if (!scan_number(start, integral)) return false;
            nulls += '\0';
            std::int64_t cell = 0;
            if (integral) {
                if (!to_int(start, p_, cell)) return false;
                any_int = true;
            } else {
                double d = 0;
                if (!to_float(start, p_, d)) return false;
                std::memcpy(&cell, &d, sizeof cell);
                any_float = true;
            }
            cells.push_back(cell);
            return !(any_int && any_float);  // ints and floats mixed: a list
        };
        if (!elements(fits, one)) return {};
        Ref raw = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(cells.data()),
                                                       static_cast<Py_ssize_t>(cells.size() * sizeof(std::int64_t))));
        if (!raw) return {};
        Ref values = nat::call(st.array_type, any_float ? st.code_float : st.code_int, raw.get());
        if (!values) return {};
        Ref mask = any_null ? Ref::steal(PyBytes_FromStringAndSize(nulls.data(), static_cast<Py_ssize_t>(nulls.size())))
                            : nat::none();
        if (!mask) return {};
        return nat::call(st.numbers_type, values.get(), mask.get());
    }

    Ref dates(bool& fits) {
        std::string blob;
        auto one = [&]() -> bool {
            if (end_ - p_ < 12 || p_[0] != '"' || p_[11] != '"') return false;
            const char* d = p_ + 1;
            for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
                if (!is_digit(d[i])) return false;
            if (d[4] != '-' || d[7] != '-') return false;
            int year = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
            int month = (d[5] - '0') * 10 + (d[6] - '0');
            int day = (d[8] - '0') * 10 + (d[9] - '0');
            if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
            blob.append(d, kDateWidth);
            p_ += 12;
            return true;
        };
        if (!elements(fits, one)) return {};
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(blob.data(), static_cast<Py_ssize_t>(blob.size())));
        if (!bytes) return {};
        return nat::call(st.dates_type, bytes.get());
    }
};

}  // namespace

namespace {

nat::Signature<1> sig_decode_bars{"decode_bars", {{{"body"}}}};

PyObject* decode_bars(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_decode_bars.parse(args, nargs, kwnames, a)) return nullptr;
    if (!PyBytes_Check(a[0])) {
        PyErr_Format(PyExc_TypeError, "decode_bars() argument 'body' must be bytes, not %.200s",
                     Py_TYPE(a[0])->tp_name);
        return nullptr;
    }
    // Held for the parse: the columns' constructors run Python code.
    Ref body = Ref::borrow(a[0]);
    const char* start = PyBytes_AS_STRING(body.get());
    Parser parser(start, start + PyBytes_GET_SIZE(body.get()));
    Ref v = parser.document();
    if (v) return v.release();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

int exec_columns(PyObject*) {
    if (!State::keep(st.array_type, nat::import_from("array", "array"))) return -1;
    if (!State::keep(st.numbers_type, nat::import_from("dravina._columns", "Numbers"))) return -1;
    if (!State::keep(st.dates_type, nat::import_from("dravina._columns", "IsoDates"))) return -1;
    return 0;
}

PyMethodDef methods[] = {
    nat::function(sig_decode_bars, NAT_FASTKW(decode_bars),
                  "A history answer (JSON bytes) decoded, each payload's time and price columns compact\n"
                  "(dravina._columns.IsoDates and Numbers); None when the body is not strict JSON this\n"
                  "decoder takes (decode it with a general JSON decoder then)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NAT_MODULE("dravina._core", columns, "The history answer decoded straight into compact columns.", methods, exec_columns,
           st)
