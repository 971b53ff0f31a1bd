// The printf engine with the Windows format rules.
//
// Layout of this file: locales; the output sink; the engine (one template
// for wide and narrow formats: directive parsing, then one function per kind
// of conversion); the Windows entry points, which differ only in how they
// bound and terminate the text.
//
// Divisions: locales; output sink; the engine; wide; narrow.
#include "platform/format.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/codec.h"
#include "datatypes/locale_impl.h"

// ---- locales ---------------------------------------------------------------

_locale_t _create_locale(int category, const char* name) {
  // A null name or a category outside the six mapped below yields null; each accepted category is
  // turned into its POSIX mask for newlocale.
  if (!name) return nullptr;
  int mask;
  switch (category) {
    case LC_ALL:
      mask = LC_ALL_MASK;
      break;
    case LC_NUMERIC:
      mask = LC_NUMERIC_MASK;
      break;
    case LC_CTYPE:
      mask = LC_CTYPE_MASK;
      break;
    case LC_COLLATE:
      mask = LC_COLLATE_MASK;
      break;
    case LC_MONETARY:
      mask = LC_MONETARY_MASK;
      break;
    case LC_TIME:
      mask = LC_TIME_MASK;
      break;
    default:
      return nullptr;
  }
  // The base argument is zero, so newlocale builds a fresh object instead of changing one; a name
  // the system does not know makes it fail and the function returns null.
  locale_t handle = newlocale(mask, name, static_cast<locale_t>(0));
  if (!handle) return nullptr;
  // The caller owns the result and releases it with _free_locale; permanent is false so that
  // release really frees it.
  return new FvLocale{handle, false};
}

void _free_locale(_locale_t locale) {
  // Null and the shared C locale from fvp::CLocale are ignored here, so the shared object outlives
  // every caller that frees it.
  if (!locale || locale->permanent) return;
  freelocale(locale->handle);
  delete locale;
}

namespace fvp {
_locale_t CLocale() {
  // Built once, on the first call (function-local statics are initialised once even with
  // concurrent callers), and marked permanent so _free_locale never releases it; every caller gets
  // the same pointer.
  static FvLocale* const c = new FvLocale{newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0)), true};
  return c;
}
}  // namespace fvp

namespace {

// Makes `locale` the thread's locale for one conversion; null keeps the
// current one. setlocale is never touched: other threads are unaffected.
class LocaleScope {
 public:
  // uselocale returns the thread's previous locale, which the destructor puts back; with a null
  // locale nothing is switched and m_old stays null, so the destructor does nothing.
  explicit LocaleScope(_locale_t locale) : m_old(locale ? uselocale(locale->handle) : nullptr) {}
  ~LocaleScope() {
    if (m_old) uselocale(m_old);
  }
  // A copy would restore the old locale twice, so copying is forbidden.
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  locale_t m_old;  // the thread's locale before, or null when not switched
};

// ---- output sink -----------------------------------------------------------

// Counts every character and stores those that fit in the first `cap`.
template <class Ch>
class Sink {
 public:
  // A null buffer forces a zero capacity, so the sink only counts; the measuring callers rely on
  // this to get a length without writing.
  Sink(Ch* buffer, std::size_t cap) : m_buffer(buffer), m_cap(buffer ? cap : 0) {}

  void Put(Ch c) {
    // Characters past the capacity are dropped but still counted, so Count is the full length of
    // the uncut text.
    if (m_count < m_cap) m_buffer[m_count] = c;
    ++m_count;
  }
  void Put(const Ch* s, std::size_t n) {
    // Copies only the part that still fits: with cap 10, count 8 and n 5, two characters are
    // copied and the count becomes 13.
    if (m_count < m_cap) std::memcpy(m_buffer + m_count, s, std::min(n, m_cap - m_count) * sizeof(Ch));
    m_count += n;
  }
  void Fill(Ch c, std::size_t n) {
    // Writes only the fill positions below the capacity, yet counts all n, just as Put does.
    for (std::size_t i = m_count; i < m_cap && i < m_count + n; ++i) m_buffer[i] = c;
    m_count += n;
  }
  std::size_t Count() const { return m_count; }
  // No text of the family may exceed INT_MAX characters; stop early.
  bool Overflowed() const { return m_count > static_cast<std::size_t>(INT_MAX); }

 private:
  Ch* m_buffer;
  std::size_t m_cap;
  // Total characters offered so far; it may exceed m_cap.
  std::size_t m_count = 0;
};

// ---- the engine ------------------------------------------------------------

enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kPointer, kWide, kLongDouble };

// One parsed '%' directive, filled by Parse and read by Convert and the conversion functions.
struct Directive {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  // At most INT_MAX once Parse succeeds.
  std::size_t width = 0;
  int precision = -1;  // -1: none
  Size size = Size::kDefault;
  // The conversion letter, always ASCII because Parse refuses anything above 0x7F.
  char conv = 0;
};

// va_list cannot be passed on by address portably; a struct around it can.
struct Args {
  va_list ap;
};

// Converts wide text to the engine's character type: unchanged when Ch is wchar_t, otherwise
// through fvp::Utf8FromWide.
template <class Ch>
std::basic_string<Ch> FromWide(std::wstring_view s) {
  if constexpr (sizeof(Ch) == sizeof(wchar_t))
    return std::wstring(s);
  else
    return fvp::Utf8FromWide(s);
}
// The narrow counterpart: unchanged when Ch is char, otherwise through fvp::WideFromUtf8.
template <class Ch>
std::basic_string<Ch> FromNarrow(std::string_view s) {
  if constexpr (sizeof(Ch) == sizeof(char))
    return std::string(s);
  else
    return fvp::WideFromUtf8(s);
}

// Walks one format string and sends literal runs and converted directives to the sink. Each
// conversion pulls its arguments from the shared Args cursor, so arguments are consumed strictly
// in directive order.
template <class Ch>
class Engine {
 public:
  Engine(Sink<Ch>& out, _locale_t locale, Args& args) : m_out(out), m_locale(locale), m_args(args) {}

  // False on a refused format.
  bool Run(const Ch* f) {
    // Literal text is copied in runs that end at the next '%', not one character at a time.
    while (*f) {
      if (*f != Ch('%')) {
        const Ch* run = f;
        while (*f && *f != Ch('%')) ++f;
        m_out.Put(run, static_cast<std::size_t>(f - run));
        continue;
      }
      // Skips the '%'; Parse then moves f past the whole directive.
      ++f;
      Directive d;
      if (!Parse(f, d) || !Convert(d)) return false;
      // Checked after each directive, so a huge width or many directives stop the run once the
      // count passes INT_MAX instead of counting on.
      if (m_out.Overflowed()) return false;
    }
    return true;
  }

 private:
  static bool IsDigit(Ch c) { return c >= Ch('0') && c <= Ch('9'); }

  // Saturates at INT_MAX + 1 so a long digit run cannot wrap size_t; callers treat that value as
  // too large. For example, "99999999999" reads as 2147483648.
  std::size_t ReadNumber(const Ch*& f) {
    std::size_t n = 0;
    while (IsDigit(*f)) {
      n = n * 10 + static_cast<std::size_t>(*f - Ch('0'));
      if (n > static_cast<std::size_t>(INT_MAX)) n = static_cast<std::size_t>(INT_MAX) + 1;
      ++f;
    }
    return n;
  }

  // Follows the order flags, width, precision, size prefix, conversion letter; each step advances
  // f past what it consumed.
  bool Parse(const Ch*& f, Directive& d) {
    for (;; ++f) {
      switch (*f) {
        case Ch('-'):
          d.left = true;
          continue;
        case Ch('+'):
          d.plus = true;
          continue;
        case Ch(' '):
          d.space = true;
          continue;
        case Ch('#'):
          d.alt = true;
          continue;
        case Ch('0'):
          d.zero = true;
          continue;
        default:
          break;
      }
      break;
    }
    // A '*' width takes the next int argument. A negative value turns on left alignment and uses
    // its magnitude; INT_MIN, whose negation would overflow, becomes INT_MAX.
    if (*f == Ch('*')) {
      ++f;
      int w = va_arg(m_args.ap, int);
      if (w < 0) {
        d.left = true;
        w = w == INT_MIN ? INT_MAX : -w;
      }
      d.width = static_cast<std::size_t>(w);
    } else {
      d.width = ReadNumber(f);
    }
    if (*f == Ch('.')) {
      ++f;
      if (*f == Ch('*')) {
        ++f;
        int p = va_arg(m_args.ap, int);
        // A negative '*' precision counts as no precision at all.
        d.precision = p < 0 ? -1 : p;
      } else {
        std::size_t p = ReadNumber(f);
        // A written precision above INT_MAX refuses the whole format.
        if (p > static_cast<std::size_t>(INT_MAX)) return false;
        d.precision = static_cast<int>(p);
      }
    }
    // A width above INT_MAX (from ReadNumber's saturated value) refuses the format.
    if (d.width > static_cast<std::size_t>(INT_MAX)) return false;
    switch (*f) {
      case Ch('h'):
        ++f;
        d.size = Size::kShort;
        // "hh" narrows further than "h", to char size.
        if (*f == Ch('h')) ++f, d.size = Size::kChar;
        break;
      case Ch('l'):
        ++f;
        d.size = Size::kLong;
        if (*f == Ch('l')) ++f, d.size = Size::kLongLong;
        break;
      case Ch('w'):
        ++f, d.size = Size::kWide;
        break;
      case Ch('L'):
        ++f, d.size = Size::kLongDouble;
        break;
      case Ch('z'):
      case Ch('t'):
      case Ch('j'):
        ++f, d.size = Size::kPointer;
        break;
      // I64 and I32 are explicit sizes; a bare 'I' means pointer size, so %Id reads an intptr_t.
      case Ch('I'):
        ++f;
        if (f[0] == Ch('6') && f[1] == Ch('4')) {
          f += 2;
          d.size = Size::kLongLong;
        } else if (f[0] == Ch('3') && f[1] == Ch('2')) {
          f += 2;
          d.size = Size::kLong;
        } else {
          d.size = Size::kPointer;
        }
        break;
      default:
        break;
    }
    // A format that ends inside a directive, or a conversion character above ASCII, is refused.
    // The check also stops the narrowing cast below from folding a wide character onto an ASCII
    // letter.
    if (*f == Ch('\0') || static_cast<std::uint32_t>(*f) > 0x7F) return false;
    d.conv = static_cast<char>(*f++);
    return true;
  }

  // Any letter not listed returns false, which ends Run and makes Format report EINVAL.
  bool Convert(const Directive& d) {
    switch (d.conv) {
      case '%':
        m_out.Put(Ch('%'));
        return true;
      case 'd':
      case 'i':
        return Signed(d);
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        // The argument is read here according to the size prefix; Unsigned only picks the base.
        return Unsigned(d, ReadUnsigned(d.size));
      case 'p':
        return Pointer(d);
      case 'c':
      case 'C':
        return Character(d);
      case 's':
      case 'S':
        return String(d);
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        return Floating(d);
      default:
        return false;  // `%n` included: writing through arguments is refused
    }
  }

  // Which width a string or character argument has: explicit sizes first,
  // then the case of the letter relative to the format's own width.
  bool ArgumentIsWide(const Directive& d) const {
    if (d.size == Size::kLong || d.size == Size::kWide) return true;
    if (d.size == Size::kShort) return false;
    // For example, in a wide format %s is wide and %S narrow, while in a narrow format %s is
    // narrow and %S wide.
    bool lower = d.conv == 'c' || d.conv == 's';
    bool wideFormat = sizeof(Ch) == sizeof(wchar_t);
    return lower == wideFormat;
  }

  // Promoted arguments arrive as unsigned int and are narrowed back for hh and h, so %hhu of 300
  // prints 44. kLong falls to the default and reads an unsigned int.
  std::uint64_t ReadUnsigned(Size size) {
    switch (size) {
      case Size::kChar:
        return static_cast<unsigned char>(va_arg(m_args.ap, unsigned));
      case Size::kShort:
        return static_cast<unsigned short>(va_arg(m_args.ap, unsigned));
      case Size::kLongLong:
        return va_arg(m_args.ap, unsigned long long);
      case Size::kPointer:
        return va_arg(m_args.ap, std::uintptr_t);
      default:
        return va_arg(m_args.ap, unsigned);
    }
  }

  // hh and h arguments are narrowed back from int, so %hhd of 200 prints -56; as in ReadUnsigned,
  // kLong reads an int.
  bool Signed(const Directive& d) {
    std::int64_t v;
    switch (d.size) {
      case Size::kChar:
        v = static_cast<signed char>(va_arg(m_args.ap, int));
        break;
      case Size::kShort:
        v = static_cast<short>(va_arg(m_args.ap, int));
        break;
      case Size::kLongLong:
        v = va_arg(m_args.ap, long long);
        break;
      case Size::kPointer:
        v = va_arg(m_args.ap, std::intptr_t);
        break;
      default:
        v = va_arg(m_args.ap, int);
        break;
    }
    // The magnitude comes from unsigned negation so that INT64_MIN works: 0 - 2^63 in uint64 is
    // 2^63, with no signed overflow.
    std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // '-' wins over '+', which wins over ' '.
    char sign = v < 0 ? '-' : d.plus ? '+' : d.space ? ' ' : 0;
    return Integer(d, magnitude, sign, 10, false);
  }

  bool Unsigned(const Directive& d, std::uint64_t v) {
    switch (d.conv) {
      case 'o':
        return Integer(d, v, 0, 8, false);
      case 'x':
        return Integer(d, v, 0, 16, false);
      case 'X':
        return Integer(d, v, 0, 16, true);
      default:
        return Integer(d, v, 0, 10, false);
    }
  }

  // Pointers print as uppercase hexadecimal with two digits per byte, for example 16 digits with
  // 8-byte pointers. '#' is cleared so no 0X prefix appears; width and the '-' flag still apply.
  bool Pointer(const Directive& d) {
    Directive p = d;
    p.precision = 2 * sizeof(void*);
    p.alt = false;
    return Integer(p, reinterpret_cast<std::uintptr_t>(va_arg(m_args.ap, void*)), 0, 16, true);
  }

  // Digits are built in reverse in a 24-character array; 64 bits need at most 22 octal digits.
  // Output order is leading spaces, sign and prefix, '0'-flag padding, precision zeros, digits,
  // then trailing spaces.
  bool Integer(const Directive& d, std::uint64_t v, char sign, unsigned base, bool upper) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    std::size_t n = 0;
    // Zero produces no digits here. The default precision of 1 then supplies a single '0', while
    // an explicit precision 0 prints nothing for zero.
    for (std::uint64_t x = v; x != 0; x /= base) digits[n++] = digitSet[x % base];
    std::size_t precision = d.precision < 0 ? 1 : static_cast<std::size_t>(d.precision);
    std::size_t zeros = precision > n ? precision - n : 0;
    char prefix[3] = {};
    std::size_t prefixLen = 0;
    if (sign) prefix[prefixLen++] = sign;
    if (d.alt && base == 16 && v != 0) {
      prefix[prefixLen++] = '0';
      prefix[prefixLen++] = upper ? 'X' : 'x';
    }
    if (d.alt && base == 8 && zeros == 0) zeros = 1;  // "%#o" always starts with 0
    std::size_t body = prefixLen + zeros + n;
    std::size_t pad = d.width > body ? d.width - body : 0;
    // The '0' flag pads only when right-aligned and no precision is given. %05d of -42 gives
    // "-0042": body 3 (sign plus two digits), pad 2, and the zeros follow the sign.
    bool zeroPad = d.zero && !d.left && d.precision < 0;
    if (!d.left && !zeroPad) m_out.Fill(Ch(' '), pad);
    for (std::size_t i = 0; i < prefixLen; ++i) m_out.Put(Ch(prefix[i]));
    if (zeroPad) m_out.Fill(Ch('0'), pad);
    m_out.Fill(Ch('0'), zeros);
    while (n) m_out.Put(Ch(digits[--n]));
    if (d.left) m_out.Fill(Ch(' '), pad);
    return true;
  }

  // Pads `text` to the width; the Windows run-time pads text with zeros too
  // when the '0' flag is given.
  void Padded(const Directive& d, const Ch* text, std::size_t n) {
    // For example, %05s of "ab" gives "000ab" and %-5s gives "ab   ".
    std::size_t pad = d.width > n ? d.width - n : 0;
    if (!d.left) m_out.Fill(d.zero ? Ch('0') : Ch(' '), pad);
    m_out.Put(text, n);
    if (d.left) m_out.Fill(Ch(' '), pad);
  }

  // The argument is promoted to int and cut to wchar_t or char as ArgumentIsWide decides, then
  // converted to the format's type. One character may therefore become several units in a narrow
  // format, and the width counts those units.
  bool Character(const Directive& d) {
    int c = va_arg(m_args.ap, int);
    if (ArgumentIsWide(d)) {
      wchar_t w = static_cast<wchar_t>(c);
      std::basic_string<Ch> text = FromWide<Ch>(std::wstring_view(&w, 1));
      Padded(d, text.data(), text.size());
    } else {
      char b = static_cast<char>(c);
      std::basic_string<Ch> text = FromNarrow<Ch>(std::string_view(&b, 1));
      Padded(d, text.data(), text.size());
    }
    return true;
  }

  bool String(const Directive& d) {
    // A null pointer prints as "(null)", still bounded by the precision, so %.3s of null prints
    // "(nu".
    const void* arg = va_arg(m_args.ap, const void*);
    // The precision bounds what is read, so an unterminated buffer with a
    // precision is safe.
    std::size_t limit = d.precision < 0 ? SIZE_MAX : static_cast<std::size_t>(d.precision);
    if (ArgumentIsWide(d)) {
      const wchar_t* s = arg ? static_cast<const wchar_t*>(arg) : L"(null)";
      std::size_t n = 0;
      while (n < limit && s[n]) ++n;
      if constexpr (sizeof(Ch) == sizeof(wchar_t)) {
        Padded(d, s, n);
      } else {
        // Converted after the cut, so the width below is measured on the converted length.
        std::string text = FromWide<Ch>(std::wstring_view(s, n));
        Padded(d, text.data(), text.size());
      }
    } else {
      const char* s = arg ? static_cast<const char*>(arg) : "(null)";
      std::size_t n = 0;
      while (n < limit && s[n]) ++n;
      if constexpr (sizeof(Ch) == sizeof(char)) {
        Padded(d, s, n);
      } else {
        std::wstring text = FromNarrow<Ch>(std::string_view(s, n));
        Padded(d, text.data(), text.size());
      }
    }
    return true;
  }

  // One conversion by the C library in the wanted locale; the padding is
  // ours, so the width counts output characters even when the locale's
  // decimal point takes several bytes.
  bool Floating(const Directive& d) {
    // Reads a long double only with 'L'; every other size reads a double, the type a float
    // argument is promoted to.
    long double ld = 0;
    double v = 0;
    bool isLong = d.size == Size::kLongDouble;
    if (isLong)
      ld = va_arg(m_args.ap, long double);
    else
      v = va_arg(m_args.ap, double);
    // Rebuilds a C format with the sign and '#' flags and a '*' precision but no width or '0',
    // because padding is done below. At most 9 characters are used of the 16.
    char cformat[16];
    std::size_t k = 0;
    cformat[k++] = '%';
    if (d.plus) cformat[k++] = '+';
    if (d.space) cformat[k++] = ' ';
    if (d.alt) cformat[k++] = '#';
    cformat[k++] = '.';
    cformat[k++] = '*';
    if (isLong) cformat[k++] = 'L';
    cformat[k++] = d.conv;
    cformat[k] = '\0';
    // With no precision, e, f and g get 6. For 'a' it is -1, which C treats as absent, giving the
    // exact hexadecimal digits.
    int precision = d.precision < 0 ? (d.conv == 'a' || d.conv == 'A' ? -1 : 6) : d.precision;

    std::basic_string<Ch> text;
    {
      // The locale stays switched for both the snprintf calls and the widening, so the decimal
      // point and its multibyte decoding follow the same locale.
      LocaleScope scope(m_locale);
      char small[128];
      int n = isLong ? std::snprintf(small, sizeof small, cformat, precision, ld)
                     : std::snprintf(small, sizeof small, cformat, precision, v);
      if (n < 0) return false;
      std::string narrow;
      // Most results fit the stack buffer; longer ones, such as %f of 1e300 with over 300 digits,
      // are formatted again into a string sized from the first count. The extra element holds
      // snprintf's terminator, which the last resize drops.
      if (static_cast<std::size_t>(n) < sizeof small) {
        narrow.assign(small, static_cast<std::size_t>(n));
      } else {
        narrow.resize(static_cast<std::size_t>(n) + 1);
        if (isLong)
          std::snprintf(narrow.data(), narrow.size(), cformat, precision, ld);
        else
          std::snprintf(narrow.data(), narrow.size(), cformat, precision, v);
        narrow.resize(static_cast<std::size_t>(n));
      }
      text = WidenInLocale(narrow);
    }

    // Infinities and NaN never get zero padding, only spaces.
    bool finite = isLong ? std::isfinite(ld) : std::isfinite(v);
    std::size_t pad = d.width > text.size() ? d.width - text.size() : 0;
    if (d.left || !d.zero || !finite) {
      if (!d.left) m_out.Fill(Ch(' '), pad);
      m_out.Put(text.data(), text.size());
      if (d.left) m_out.Fill(Ch(' '), pad);
      return true;
    }
    // Zeros go after the sign and a hexadecimal prefix.
    std::size_t lead = 0;
    // For example, %010a of -1.0: the text "-0x1p+0" has 7 characters, so the lead is 3 and the
    // output is "-0x0001p+0".
    if (lead < text.size() && (text[0] == Ch('-') || text[0] == Ch('+') || text[0] == Ch(' '))) ++lead;
    if (lead + 1 < text.size() && text[lead] == Ch('0') &&
        (text[lead + 1] == Ch('x') || text[lead + 1] == Ch('X')))
      lead += 2;
    m_out.Put(text.data(), lead);
    m_out.Fill(Ch('0'), pad);
    m_out.Put(text.data() + lead, text.size() - lead);
    return true;
  }

  // The C library's output is in the locale's character set; only the
  // decimal point can be outside ASCII.
  static std::basic_string<Ch> WidenInLocale(const std::string& narrow) {
    // Narrow formats take the C library's bytes unchanged.
    if constexpr (sizeof(Ch) == sizeof(char)) {
      return narrow;
    } else {
      std::wstring out;
      out.reserve(narrow.size());
      std::mbstate_t state{};
      for (std::size_t i = 0; i < narrow.size();) {
        auto b = static_cast<unsigned char>(narrow[i]);
        // ASCII bytes map straight to wide characters. Other bytes go through mbrtowc in the
        // scoped locale; an invalid or incomplete sequence (a return of 0 or a value above the
        // remaining length) becomes U+FFFD, resets the state and skips one byte.
        if (b < 0x80) {
          out.push_back(static_cast<wchar_t>(b));
          ++i;
          continue;
        }
        wchar_t w;
        std::size_t used = std::mbrtowc(&w, narrow.data() + i, narrow.size() - i, &state);
        if (used == 0 || used > narrow.size() - i) {
          out.push_back(L'\uFFFD');
          state = std::mbstate_t{};
          ++i;
        } else {
          out.push_back(w);
          i += used;
        }
      }
      return out;
    }
  }

  // The caller's sink, read for the count after Run.
  Sink<Ch>& m_out;
  _locale_t m_locale;  // null: the thread's current locale
  // Shared argument cursor: each va_arg in any conversion advances it.
  Args& m_args;
};

// Formats into buffer[0, cap) without a terminator; the full length, or -1
// for a refused format (errno EINVAL) or a text beyond INT_MAX.
template <class Ch>
long long Format(Ch* buffer, std::size_t cap, const Ch* format, _locale_t locale, va_list args) {
  // A null format is a refused format: -1 with EINVAL.
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  Sink<Ch> sink(buffer, cap);
  Args a;
  // Works on a copy, so the caller's list is untouched and ToString can format twice from the same
  // list.
  va_copy(a.ap, args);
  bool ok = Engine<Ch>(sink, locale, a).Run(format);
  va_end(a.ap);
  if (!ok) {
    // Passing INT_MAX is reported as ERANGE; every other refusal is reported as EINVAL.
    errno = sink.Overflowed() ? ERANGE : EINVAL;
    return -1;
  }
  return static_cast<long long>(sink.Count());
}

template <class Ch>
int Count(const Ch* format, _locale_t locale, va_list args) {
  // A null buffer with zero capacity only counts. The cast keeps -1 as -1, and a valid length fits
  // because it is at most INT_MAX.
  return static_cast<int>(Format<Ch>(nullptr, 0, format, locale, args));
}

// _vsnwprintf: at most `count` characters, a terminator only when room is
// left; -1 when the text was cut.
template <class Ch>
int Bounded(Ch* buffer, std::size_t count, const Ch* format, _locale_t locale, va_list args) {
  // A null buffer is accepted only with count 0, which just measures.
  if (!buffer && count != 0) {
    errno = EINVAL;
    return -1;
  }
  long long n = Format<Ch>(buffer, count, format, locale, args);
  if (n < 0) return -1;
  auto len = static_cast<std::size_t>(n);
  // Terminates only when the text is shorter than count. With count 5, "hello" returns 5
  // unterminated, and "hello!" returns -1 with "hello" written.
  if (len < count) buffer[len] = Ch('\0');
  // When measuring with a null buffer, the full length is returned even though nothing fits.
  return len <= count || !buffer ? static_cast<int>(n) : -1;
}

// _vsnwprintf_s.
template <class Ch>
int BoundedSecure(Ch* buffer, std::size_t size, std::size_t count, const Ch* format, _locale_t locale,
                  va_list args) {
  // Bad arguments clear the first element when there is one, then fail with EINVAL.
  if (!buffer || size == 0 || !format) {
    if (buffer && size) buffer[0] = Ch('\0');
    errno = EINVAL;
    return -1;
  }
  // One element is always kept back for the terminator.
  std::size_t room = size - 1;
  // _TRUNCATE writes as much as fits in size - 1; any other count is also bounded by that room.
  std::size_t cap = count == _TRUNCATE ? room : std::min(count, room);
  long long n = Format<Ch>(buffer, cap, format, locale, args);
  if (n < 0) {
    buffer[0] = Ch('\0');
    return -1;
  }
  auto len = static_cast<std::size_t>(n);
  if (count == _TRUNCATE) {
    // With size 4 and _TRUNCATE, "hello" leaves "hel" and returns -1.
    buffer[std::min(len, room)] = Ch('\0');
    return len <= room ? static_cast<int>(n) : -1;
  }
  // A count larger than the room, with a text that does not fit, clears the buffer: size 4, count
  // 10 and "hello" give an empty buffer and ERANGE.
  std::size_t written = std::min(len, count);
  if (written > room) {
    buffer[0] = Ch('\0');
    errno = ERANGE;
    return -1;
  }
  buffer[written] = Ch('\0');
  // A count below the text length cuts and terminates: size 10, count 3 and "hello" leave "hel"
  // and return -1.
  return len <= count ? static_cast<int>(n) : -1;
}

// swprintf_s: the whole text or an empty buffer.
template <class Ch>
int Secure(Ch* buffer, std::size_t size, const Ch* format, _locale_t locale, va_list args) {
  // Same argument checks as BoundedSecure.
  if (!buffer || size == 0 || !format) {
    if (buffer && size) buffer[0] = Ch('\0');
    errno = EINVAL;
    return -1;
  }
  // Formats into size - 1 so the terminator always has room. A text that does not fit clears the
  // buffer and sets ERANGE, while a refused format keeps the errno Format set.
  long long n = Format<Ch>(buffer, size - 1, format, locale, args);
  if (n < 0 || static_cast<std::size_t>(n) > size - 1) {
    buffer[0] = Ch('\0');
    if (n >= 0) errno = ERANGE;
    return -1;
  }
  buffer[n] = Ch('\0');
  return static_cast<int>(n);
}

template <class Ch>
bool ToString(std::basic_string<Ch>& out, _locale_t locale, const Ch* format, va_list args) {
  // Two passes: the first measures, the second writes into a string of exactly that length. A
  // second length that differs counts as failure.
  long long n = Format<Ch>(nullptr, 0, format, locale, args);
  if (n < 0) return false;
  std::basic_string<Ch> text(static_cast<std::size_t>(n), Ch('\0'));
  if (Format<Ch>(text.data(), text.size(), format, locale, args) != n) return false;
  out = std::move(text);
  return true;
}

}  // namespace

// The variadic forms: `args` from the parameters after `last`, then `call`.
#define FV_WITH_ARGS(last, call) \
  va_list args;                  \
  va_start(args, last);          \
  int n = call;                  \
  va_end(args);                  \
  return n

// ---- wide ------------------------------------------------------------------

int _vscwprintf(const wchar_t* format, va_list args) { return Count(format, nullptr, args); }
int _vscwprintf_l(const wchar_t* format, _locale_t locale, va_list args) {
  return Count(format, locale, args);
}

// The variadic forms build a va_list from the named parameter before the ellipsis and forward to
// the same helpers as the va_list forms.
int _scwprintf(const wchar_t* format, ...) { FV_WITH_ARGS(format, Count(format, nullptr, args)); }

int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) {
  return Bounded(buffer, count, format, nullptr, args);
}
int _vsnwprintf_l(wchar_t* buffer, std::size_t count, const wchar_t* format, _locale_t locale, va_list args) {
  return Bounded(buffer, count, format, locale, args);
}
int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) {
  FV_WITH_ARGS(format, Bounded(buffer, count, format, nullptr, args));
}
int _snwprintf_l(wchar_t* buffer, std::size_t count, const wchar_t* format, _locale_t locale, ...) {
  // va_start anchors on locale, the last named parameter.
  FV_WITH_ARGS(locale, Bounded(buffer, count, format, locale, args));
}

int _vsnwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format,
                  va_list args) {
  return BoundedSecure(buffer, sizeOfBuffer, count, format, nullptr, args);
}
int _vsnwprintf_s_l(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format,
                    _locale_t locale, va_list args) {
  return BoundedSecure(buffer, sizeOfBuffer, count, format, locale, args);
}
int _snwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format, ...) {
  FV_WITH_ARGS(format, BoundedSecure(buffer, sizeOfBuffer, count, format, nullptr, args));
}
int _snwprintf_s_l(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, const wchar_t* format,
                   _locale_t locale, ...) {
  FV_WITH_ARGS(locale, BoundedSecure(buffer, sizeOfBuffer, count, format, locale, args));
}

int vswprintf_s(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, va_list args) {
  return Secure(buffer, numberOfElements, format, nullptr, args);
}
int swprintf_s(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, ...) {
  FV_WITH_ARGS(format, Secure(buffer, numberOfElements, format, nullptr, args));
}
int _vswprintf_s_l(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, _locale_t locale,
                   va_list args) {
  return Secure(buffer, numberOfElements, format, locale, args);
}
int _swprintf_s_l(wchar_t* buffer, std::size_t numberOfElements, const wchar_t* format, _locale_t locale,
                  ...) {
  FV_WITH_ARGS(locale, Secure(buffer, numberOfElements, format, locale, args));
}

// ---- narrow ----------------------------------------------------------------

int _vscprintf(const char* format, va_list args) { return Count(format, nullptr, args); }
int _vscprintf_l(const char* format, _locale_t locale, va_list args) { return Count(format, locale, args); }
int _vsnprintf(char* buffer, std::size_t count, const char* format, va_list args) {
  return Bounded(buffer, count, format, nullptr, args);
}
int _vsnprintf_l(char* buffer, std::size_t count, const char* format, _locale_t locale, va_list args) {
  return Bounded(buffer, count, format, locale, args);
}
int _snprintf(char* buffer, std::size_t count, const char* format, ...) {
  FV_WITH_ARGS(format, Bounded(buffer, count, format, nullptr, args));
}
int vsprintf_s(char* buffer, std::size_t numberOfElements, const char* format, va_list args) {
  return Secure(buffer, numberOfElements, format, nullptr, args);
}
int sprintf_s(char* buffer, std::size_t numberOfElements, const char* format, ...) {
  FV_WITH_ARGS(format, Secure(buffer, numberOfElements, format, nullptr, args));
}

namespace fvp {
// Replaces out only on success; on failure out keeps its old contents.
bool VFormat(std::wstring& out, _locale_t locale, const wchar_t* format, va_list args) {
  return ToString(out, locale, format, args);
}
bool VFormat(std::string& out, _locale_t locale, const char* format, va_list args) {
  return ToString(out, locale, format, args);
}
}  // namespace fvp
