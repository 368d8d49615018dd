// SPDX-FileCopyrightText: 2026 The agent authors
// SPDX-License-Identifier: MIT
#include "journal_priority.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t mark_length = 3;
// The longest line, its mark included and its line end not, that the journal
// takes as one entry: its line limit (LineMax, 48 KiB unless configured)
// holds the line end too. It cuts a longer line into pieces, and only the
// first would carry the mark.
constexpr std::size_t longest_line = (48 * 1024) - 1;
// The most bytes that a character takes in UTF-8 after its first, and how
// those bytes look.
constexpr std::size_t utf8_continuation_limit = 3;
constexpr unsigned utf8_continuation_mask = 0xC0;
constexpr unsigned utf8_continuation_bits = 0x80;

bool mark_lines = false;
// What the agent last wrote to standard error ended inside a line, which is
// then open_line_length bytes long, its mark included.
bool line_open = false;
std::size_t open_line_length = 0;
priority library_priority = priority::warning;

// "DEVICE:INODE" in decimal, as the service manager writes it.
bool names_descriptor(const char* journal_stream, int descriptor) noexcept
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(journal_stream, &end, 10);
    if (end == journal_stream || *end != ':' || errno != 0)
        return false;
    const char* inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0' || errno != 0)
        return false;
    struct stat status;
    return fstat(descriptor, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// The number of bytes written: all of them, unless a write failed. A lost
// or stuck journal costs the rest, never the run; a signal that interrupts
// a blocked write (a termination signal, the only one the agent handles)
// ends it too, as it ends a write of the C library's, so that the agent can
// go on to shut down.
std::size_t write_parts(iovec* parts, int count) noexcept
{
    std::size_t written_in_all = 0;
    for (;;) {
        while (count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if (count == 0)
            return written_in_all;
        const ssize_t written = writev(STDERR_FILENO, parts, count);
        if (written <= 0)
            return written_in_all;
        auto left = static_cast<std::size_t>(written);
        written_in_all += left;
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// A piece of one line, with the mark first when it starts the line and the
// line end last when it ends it; false when not all of it went out.
bool write_line_piece(priority level, const char* text, std::size_t length, bool ends_line) noexcept
{
    const char mark[mark_length] = {'<', static_cast<char>(level), '>'};
    const bool starts_line = !line_open;
    iovec parts[] = {{const_cast<char*>(mark), starts_line ? mark_length : 0},
                     {const_cast<char*>(text), length},
                     {const_cast<char*>("\n"), ends_line ? 1U : 0U}};
    const std::size_t size = parts[0].iov_len + parts[1].iov_len + parts[2].iov_len;
    const std::size_t written = write_parts(parts, 3);
    if (written == size) {
        open_line_length = ends_line ? 0 : (starts_line ? mark_length : open_line_length) + length;
        line_open = !ends_line;
        return true;
    }
    // Cut inside the line: whatever comes next starts a line of its own.
    if (written > 0) {
        line_open = true;
        open_line_length = longest_line;
    }
    return false;
}

// The first `length` bytes of text, fewer when they would cut a character of
// several bytes; text holds more than `length` bytes.
std::size_t whole_characters(const char* text, std::size_t length) noexcept
{
    const auto continues_character = [](char byte) {
        return (static_cast<unsigned char>(byte) & utf8_continuation_mask) == utf8_continuation_bits;
    };
    for (std::size_t backed = 0; backed < utf8_continuation_limit && length > 0 && continues_character(text[length]);
         ++backed)
        --length;
    return length;
}

// Each line marked, and ended before the journal's limit; false once a write
// failed.
bool write_lines(priority level, const char* text, std::size_t length) noexcept
{
    while (length > 0) {
        const std::size_t room = longest_line - (line_open ? open_line_length : mark_length);
        const void* line_end = std::memchr(text, '\n', std::min(length, room + 1));
        std::size_t piece = length;
        std::size_t consumed = length;
        bool ends_line = false;
        if (line_end) {
            piece = static_cast<std::size_t>(static_cast<const char*>(line_end) - text);
            consumed = piece + 1;
            ends_line = true;
        } else if (length > room) {
            piece = whole_characters(text, room);
            consumed = piece;
            ends_line = true;
        }
        if (!write_line_piece(level, text, piece, ends_line))
            return false;
        text += consumed;
        length -= consumed;
    }
    return true;
}

bool end_open_line() noexcept
{
    return !line_open || write_line_piece(priority::warning, "", 0, true);
}

ssize_t write_library_text(void* /*cookie*/, const char* text, std::size_t length) noexcept
{
    return write_lines(library_priority, text, length) ? static_cast<ssize_t>(length) : -1;
}

// Each text in turn, until one does not go out whole: the rest of the
// diagnostic is dropped then.
template <typename Write> bool write_each(std::initializer_list<const char*> texts, Write write) noexcept
{
    return std::all_of(texts.begin(), texts.end(), write);
}

} // namespace

void mark_diagnostics_for_journal() noexcept
{
    const char* journal_stream = std::getenv("JOURNAL_STREAM");
    if (!journal_stream || !names_descriptor(journal_stream, STDERR_FILENO))
        return;
    FILE* marked = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_library_text, nullptr, nullptr});
    if (!marked)
        return;
    // Unbuffered, as stderr is: each text leaves whole and at once.
    std::setvbuf(marked, nullptr, _IONBF, 0);
    stderr = marked;
    mark_lines = true;
}

void report(priority level, std::initializer_list<const char*> texts) noexcept
{
    if (!mark_lines) {
        write_each(texts, [](const char* text) { return std::fputs(text, stderr) != EOF; });
        return;
    }
    if (end_open_line() &&
        write_each(texts, [level](const char* text) { return write_lines(level, text, std::strlen(text)); }))
        end_open_line();
}

void report_from_signal_handler(priority level, const char* text, std::size_t length) noexcept
{
    if (!mark_lines) {
        iovec part{const_cast<char*>(text), length};
        write_parts(&part, 1);
        return;
    }
    if (end_open_line() && write_lines(level, text, length))
        end_open_line();
}

void set_library_priority(priority level) noexcept
{
    library_priority = level;
}
