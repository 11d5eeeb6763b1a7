#include "PyloStoreService/ServiceContext.h"

#include <algorithm>
#include <charconv>

namespace zentorq::storeservice {

std::mutex& ServiceContext::ObjectLock(const QByteArray& md5)
{
    const bool ok = md5.size() >= 2;
    return objectLocks[ok ? static_cast<size_t>(md5.left(2).toUInt(nullptr, 16)) % objectLocks.size() : 0];
}

void ServiceContext::MarkBad(const QByteArray& md5)
{
    const std::lock_guard<std::mutex> lock(knownBadMutex);
    if (knownBad.size() < kMaxKnownBad)
        knownBad.insert(md5);
    anyKnownBad = !knownBad.empty();
}

void ServiceContext::MarkGood(const QByteArray& md5)
{
    const std::lock_guard<std::mutex> lock(knownBadMutex);
    knownBad.erase(md5);
    anyKnownBad = !knownBad.empty();
}

bool ServiceContext::KnownBad(const QByteArray& md5)
{
    // Asked on every look-up and download: no lock while none is known, as nearly always.
    if (!anyKnownBad)
        return false;
    const std::lock_guard<std::mutex> lock(knownBadMutex);
    return knownBad.count(md5) > 0;
}

void ServiceContext::Log(const std::string& line)
{
    // Every line is escaped here and nowhere else: its parts come from clients and storage.
    std::string escaped = EscapedLogText(line, LogWriter::kMaxLine);
    if (config.log) {
        config.log(escaped);
        return;
    }
    if (logWriter)
        logWriter->Write(std::move(escaped));
}

void ServiceContext::LogRequest(std::string_view method, std::string_view path, unsigned status, double ms,
                                std::optional<CutAnswer> cut)
{
    // One buffer, and the duration through to_chars: the line is written for every request.
    const TokenMask& token = tokenMask;
    std::string line;
    line.reserve(48 + method.size() + path.size());
    AppendLoggedPath(line, method, token);
    line += ' ';
    AppendLoggedPath(line, path, token);
    line += ' ';
    char number[320]; // room for any double with three decimals
    line.append(number, std::to_chars(number, number + sizeof number, status).ptr);
    line += ' ';
    line.append(number, std::to_chars(number, number + sizeof number, ms, std::chars_format::fixed, 3).ptr);
    line += " ms";
    if (cut) {
        // The status was sent, the body was not all: never to be read as a plain success.
        line += " cut after ";
        line.append(number, std::to_chars(number, number + sizeof number, cut->sent).ptr);
        line += " of ";
        line.append(number, std::to_chars(number, number + sizeof number, cut->length).ptr);
        line += " bytes";
    }
    Log(line);
}

void AppendLoggedPath(std::string& out, std::string_view path, const TokenMask& token)
{
    const size_t start = out.size();
    if (path.empty())
        out += '-';
    else
        token.Append(out, path);
    // Cut after the redaction, so no part of a token is ever cut loose from it; and
    // never inside a character, whose first half would be logged as stray bytes.
    if (out.size() - start > kMaxLoggedPath) {
        size_t end = start + kMaxLoggedPath;
        for (int back = 0; back < 3 && end > start && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80; ++back)
            --end;
        if ((static_cast<unsigned char>(out[end]) & 0xc0) == 0x80)
            end = start + kMaxLoggedPath;
        out.resize(end);
        out += "...";
    }
}

namespace {

// The length of the well-formed UTF-8 character at text[at] (never one of
// U+0000 to U+007F), 0 when the bytes there are not one.
size_t Utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    const auto tail = [&](size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
        return byte(at + i) >= low && byte(at + i) <= high;
    };
    if (lead >= 0xc2 && lead <= 0xdf)
        return tail(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        // No overlong forms, no surrogates.
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
        const unsigned high = lead == 0xed ? 0x9f : 0xbf;
        return tail(1, low, high) && tail(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
        return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    static const char kDigits[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xf];
}

} // namespace

std::string EscapedLogText(std::string_view text, size_t max)
{
    // Nearly every line is printable ASCII without a backslash: copied whole, as before.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; };
    if (std::all_of(text.begin(), text.end(), plain))
        return std::string(text.substr(0, max));
    std::string out;
    out.reserve(std::min(text.size(), max));
    for (size_t at = 0; at < text.size();) {
        const size_t unit = out.size();
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\')
                out += '\\';
            out += char(c);
            ++at;
        } else if (c == '\n') {
            out += "\\n";
            ++at;
        } else if (c == '\t') {
            out += "\\t";
            ++at;
        } else if (c == '\r') {
            out += "\\r";
            ++at;
        } else if (const size_t length = c < 0x80 ? 0 : Utf8Length(text, at); length == 0) {
            AppendHex(out, "\\x", c, 2);
            ++at;
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
            AppendHex(out, "\\u", static_cast<unsigned char>(text[at + 1]), 4);
            at += 2;
        } else {
            out.append(text.data() + at, length);
            at += length;
        }
        // Cut before a unit that does not fit whole: never half an escape or a character.
        if (out.size() > max) {
            out.resize(unit);
            break;
        }
    }
    return out;
}

std::string LoggedPath(std::string_view path, const TokenMask& token)
{
    std::string logged;
    AppendLoggedPath(logged, path, token);
    return logged;
}

} // namespace zentorq::storeservice
