// SPDX-License-Identifier: Apache-2.0
// A block map read with expat, one event at a time: the fields it needs
// from the elements it knows, the others passed over, as a later minor
// version may add some.
#include <expat.h>

#include <charconv>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno_guard.h"
#include "failure.h"
#include "images/bmap.h"

namespace varnel::tool {
namespace {

// Turns the XML text of a block map into a BlockMap, or throws a Failure that names the map.
// parse_block_map() makes a Reader, whose read() runs expat once over the whole text. The
// callbacks lead to start() and end(), which keep a stack of open elements, gather the text of
// those that hold values, and store fields and ranges as they close. Once parsing is over, read()
// looks for the fields a map must have, checks the map's own checksum against the text, and then
// holds its counts against its ranges.
enum class Element {
    kOther,  // one the reader does not know, and all it holds
    kBmap,
    kImageSize,
    kBlockSize,
    kBlocksCount,
    kMappedBlocksCount,
    kChecksumType,
    kBmapFileChecksum,
    kBmapFileSha1,
    kBlockMap,
    kRange,
};

struct Known {
    std::string_view name;
    Element element;
};
// The elements inside <bmap>.
constexpr Known kFields[] = {
    {"ImageSize", Element::kImageSize},       {"BlockSize", Element::kBlockSize},
    {"BlocksCount", Element::kBlocksCount},   {"MappedBlocksCount", Element::kMappedBlocksCount},
    {"ChecksumType", Element::kChecksumType}, {"BmapFileChecksum", Element::kBmapFileChecksum},
    {"BmapFileSHA1", Element::kBmapFileSha1}, {"BlockMap", Element::kBlockMap},
};

// Elements whose text is a value; nothing may nest in them.
bool holds_value(Element element)
{
    // Tested by exclusion, so a new Element counts as a value, and has its text gathered, unless
    // it is named here. A range counts too: its text is its block numbers.
    return element != Element::kOther && element != Element::kBmap && element != Element::kBlockMap;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Digits alone, as the map writes its numbers.
std::optional<uint64_t> number(std::string_view text)
{
    uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    // from_chars() stops at the first character that is no digit, so "12a" ends short of the text
    // and is refused, as is a number beyond 64 bits, which sets error.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Every message about a map: its name, and the line where one is known.
Failure malformed(const std::string &name, unsigned long line, const std::string &what)
{
    std::string text = name;
    if (line != 0) {
        text += " at line ";
        text += std::to_string(line);
    }
    text += ": ";
    text += what;
    return Failure(text);
}

struct FreeParser {
    void operator()(XML_Parser parser) const
    {
        ErrnoGuard keep;
        XML_ParserFree(parser);
    }
};

// Where the map's own checksum stands in the file, to be read as zeros.
struct FileChecksum {
    Element element;
    size_t at;
    std::string hex;
    // Kept because the check waits until parsing is over, when the parser no longer stands at this
    // element.
    unsigned long line;
};

// Serves one map: read() moves the result out of map_. The text and the name are held by view and
// by reference, so both must outlive it.
class Reader {
public:
    Reader(std::string_view text, const std::string &name) : text_(text), name_(name) {}

    BlockMap read();

private:
    static void XMLCALL on_start(void *self, const XML_Char *name, const XML_Char **attributes);
    static void XMLCALL on_end(void *self, const XML_Char *name);
    static void XMLCALL on_text(void *self, const XML_Char *text, int length);
    static void XMLCALL on_doctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *,
                                   int);

    // A callback's work: nothing may be thrown through expat's own frames,
    // so a failure stops the parser and is thrown once it has returned.
    template <typename Action> void guarded(Action &&action)
    {
        // expat may still make some callbacks after XML_StopParser(); they do nothing, so the
        // first failure is the one reported and no later step works on half-made state.
        if (failure_)
            return;
        try {
            action();
        } catch (...) {
            failure_ = std::current_exception();
            XML_StopParser(parser_.get(), XML_FALSE);
        }
    }

    void start(std::string_view name, const XML_Char **attributes);
    void end();
    void start_range(const XML_Char **attributes);
    void end_range();
    void end_file_checksum(Element element);
    void set(std::optional<uint64_t> *field, std::string_view name);
    void check_file_checksum(const FileChecksum &checksum, DigestKind kind) const;
    void check_counts();

    // Takes the line from where the parser stands, so it is for use inside callbacks; the checks
    // after parsing use fail_whole() or a line kept earlier.
    [[noreturn]] void fail(const std::string &what) const
    {
        throw malformed(name_, XML_GetCurrentLineNumber(parser_.get()), what);
    }
    [[noreturn]] void fail_whole(const std::string &what) const { throw malformed(name_, 0, what); }

    std::string_view text_;
    const std::string &name_;
    std::unique_ptr<XML_ParserStruct, FreeParser> parser_;
    std::exception_ptr failure_;
    // The elements not yet closed, the innermost last: start() pushes one for each tag, unknown
    // ones too, and end() pops it, so the two stay in step.
    std::vector<Element> open_;
    bool block_map_seen_ = false;
    // The text of the element that holds a value, and where it began.
    std::string value_;
    size_t value_at_ = 0;
    std::string range_hex_;
    bool range_has_digest_ = false;

    unsigned major_ = 0;
    // Optional, so that a field left out or given twice can be told from one that holds 0.
    std::optional<uint64_t> image_size_, block_size_, blocks_count_, mapped_count_;
    std::optional<DigestKind> checksum_type_;
    std::optional<FileChecksum> file_checksum_;
    BlockMap map_;
};

void Reader::on_start(void *self, const XML_Char *name, const XML_Char **attributes)
{
    auto *reader = static_cast<Reader *>(self);
    reader->guarded([&] { reader->start(name, attributes); });
}

void Reader::on_end(void *self, const XML_Char *)
{
    auto *reader = static_cast<Reader *>(self);
    reader->guarded([&] { reader->end(); });
}

void Reader::on_text(void *self, const XML_Char *text, int length)
{
    auto *reader = static_cast<Reader *>(self);
    reader->guarded([&] {
        // expat may hand over one element's text in several pieces, so they are appended; text in
        // unknown elements and between elements is dropped.
        if (!reader->open_.empty() && holds_value(reader->open_.back()))
            reader->value_.append(text, static_cast<size_t>(length));
    });
}

void Reader::on_doctype(void *self, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    // No map declares a document type; one that does could define
    // entities to swell what it says.
    auto *reader = static_cast<Reader *>(self);
    reader->guarded([&] { reader->fail("a document type declaration, which no block map holds"); });
}

void Reader::start(std::string_view name, const XML_Char **attributes)
{
    Element element = Element::kOther;
    if (open_.empty()) {
        if (name != "bmap")
            fail("is no block map: it begins with <" + std::string(name) + ">, not <bmap>");
        element = Element::kBmap;
        std::optional<std::string> version;
        for (size_t i = 0; attributes[i]; i += 2) {
            if (std::string_view(attributes[i]) == "version")
                version = attributes[i + 1];
        }
        if (!version)
            fail("<bmap> gives no version");
        std::string_view text = *version;
        size_t dot = text.find('.');
        // "2.0" splits into 2 and 0. Without a dot the whole text is read as the major number, and
        // the test of dot below refuses it before dot + 1 is used; "2.0.1" fails since "0.1" is no
        // number.
        std::optional<uint64_t> major = number(text.substr(0, dot));
        if (dot == std::string_view::npos || !major || !number(text.substr(dot + 1)))
            fail("version \"" + *version + "\" is not MAJOR.MINOR");
        if (*major != 1 && *major != 2)
            fail("a block map of version " + *version + ", where varnel reads 1.x and 2.x");
        major_ = static_cast<unsigned>(*major);
        map_.version = *version;
    } else if (holds_value(open_.back())) {
        fail("<" + std::string(name) + "> inside an element that holds a value");
    } else if (open_.back() == Element::kBmap) {
        // A name not in the table leaves element as kOther. What is inside such an element matches
        // none of these branches either, so an ImageSize nested there is passed over, not taken
        // for the map's own.
        for (const Known &known : kFields) {
            if (known.name == name)
                element = known.element;
        }
    } else if (open_.back() == Element::kBlockMap && name == "Range") {
        element = Element::kRange;
    }

    switch (element) {
    case Element::kOther:
    case Element::kBmap:
        break;
    case Element::kBlockMap:
        if (block_map_seen_)
            fail("a second <BlockMap>");
        block_map_seen_ = true;
        break;
    case Element::kRange:
        start_range(attributes);
        break;
    case Element::kBmapFileChecksum:
    case Element::kBmapFileSha1:
        // file_checksum_ is set when the first one closes, and as nothing may nest in a value, the
        // first has closed by now. The two element names share the one field, so a map cannot
        // carry both.
        if (file_checksum_)
            fail("a second checksum of the map itself, <" + std::string(name) + ">");
        [[fallthrough]];
    default:
        value_.clear();
        // The byte index is where the start tag begins and the byte count its length: a
        // BmapFileChecksum tag of 18 bytes at offset 300 puts the value at 318. The index is an
        // offset in text_ because read() parses it in a single call.
        value_at_ = static_cast<size_t>(XML_GetCurrentByteIndex(parser_.get())) +
                    static_cast<size_t>(XML_GetCurrentByteCount(parser_.get()));
        break;
    }
    open_.push_back(element);
}

void Reader::start_range(const XML_Char **attributes)
{
    value_.clear();
    range_has_digest_ = false;
    for (size_t i = 0; attributes[i]; i += 2) {
        std::string_view attribute = attributes[i];
        // "sha1" before format 1.4, "chksum" since, with ChecksumType.
        if (attribute != "chksum" && attribute != "sha1")
            continue;
        if (range_has_digest_)
            fail("a <Range> with two checksums");
        range_has_digest_ = true;
        range_hex_ = attributes[i + 1];
    }
}

// Called as the element closes, when value_ holds its whole text. A second element of the same
// name is refused rather than left to replace the first.
void Reader::set(std::optional<uint64_t> *field, std::string_view name)
{
    if (*field)
        fail("a second <" + std::string(name) + ">");
    std::optional<uint64_t> value = number(trimmed(value_));
    if (!value)
        fail("<" + std::string(name) + "> holds \"" + std::string(trimmed(value_)) +
             "\", not a number");
    *field = value;
}

void Reader::end()
{
    // open_ cannot be empty here: expat reports an end only for a start it has reported, and a
    // start() that failed makes guarded() skip every later callback.
    const Element element = open_.back();
    open_.pop_back();
    switch (element) {
    case Element::kImageSize:
        set(&image_size_, "ImageSize");
        break;
    case Element::kBlockSize:
        set(&block_size_, "BlockSize");
        break;
    case Element::kBlocksCount:
        set(&blocks_count_, "BlocksCount");
        break;
    case Element::kMappedBlocksCount:
        set(&mapped_count_, "MappedBlocksCount");
        break;
    case Element::kChecksumType: {
        if (checksum_type_)
            fail("a second <ChecksumType>");
        std::string_view type = trimmed(value_);
        if (type == digest_type_name(DigestKind::kSha1))
            checksum_type_ = DigestKind::kSha1;
        else if (type == digest_type_name(DigestKind::kSha256))
            checksum_type_ = DigestKind::kSha256;
        else
            fail("<ChecksumType> \"" + std::string(type) +
                 "\", where varnel knows sha1 and sha256");
        break;
    }
    case Element::kBmapFileChecksum:
    case Element::kBmapFileSha1:
        end_file_checksum(element);
        break;
    case Element::kRange:
        end_range();
        break;
    case Element::kOther:
    case Element::kBmap:
    case Element::kBlockMap:
        break;
    }
}

void Reader::end_file_checksum(Element element)
{
    // At an end tag the byte index is that of the tag itself, so value_at_ and end enclose the
    // text as the file has it.
    const size_t end = static_cast<size_t>(XML_GetCurrentByteIndex(parser_.get()));
    std::string_view hex = trimmed(value_);
    // Its characters are replaced by zeros where they stand in the file:
    // they must stand there as they are read, with no reference, comment
    // or CDATA section about them.
    std::string_view raw =
        end >= value_at_ && end <= text_.size() ? text_.substr(value_at_, end - value_at_) : "";
    if (hex.empty() || trimmed(raw) != hex)
        fail("the map's own checksum is not written as plain hexadecimal digits");
    // trimmed() returns a view into the same bytes, so the difference of the pointers is the count
    // of leading spaces: 3 of them after a value_at_ of 318 give 321.
    size_t at = value_at_ + static_cast<size_t>(trimmed(raw).data() - raw.data());
    file_checksum_ =
        FileChecksum{element, at, std::string(hex), XML_GetCurrentLineNumber(parser_.get())};
}

void Reader::end_range()
{
    std::string_view text = trimmed(value_);
    // "0-7" gives 0 and 7; "9" has no dash, so first takes the whole text and last repeats it. A
    // range cannot be empty, as first may not pass last.
    size_t dash = text.find('-');
    std::optional<uint64_t> first = number(trimmed(text.substr(0, dash)));
    std::optional<uint64_t> last =
        dash == std::string_view::npos ? first : number(trimmed(text.substr(dash + 1)));
    if (!first || !last || *first > *last)
        fail("<Range> holds \"" + std::string(text) + "\", not FIRST-LAST or a block number");
    BmapRange range{*first, *last, std::nullopt};
    // Ranges may touch but not share a block: after 0-7, 8-9 is taken and 7-9 refused. Comparing
    // with the last one is enough, since those before it passed the same test.
    if (!map_.ranges.empty() && range.first <= map_.ranges.back().last)
        fail("range " + range_text(range) + " after " + range_text(map_.ranges.back()) +
             ": the ranges must come in order, none overlapping");
    if (range_has_digest_) {
        // Which of the two sizes must wait for ChecksumType, which may
        // come later.
        std::string_view hex = trimmed(range_hex_);
        // The size is taken from the text itself, 20 bytes for 40 digits and 32 for 64;
        // check_counts() later holds it against the map's kind.
        range.digest = digest_from_hex(hex, hex.size() / 2);
        if (!range.digest || (range.digest->size != digest_size(DigestKind::kSha1) &&
                              range.digest->size != digest_size(DigestKind::kSha256)))
            fail("range " + range_text(range) + " has the checksum \"" + std::string(hex) +
                 "\", which is no SHA-1 or SHA-256 in hexadecimal");
    }
    map_.ranges.push_back(range);
}

void Reader::check_file_checksum(const FileChecksum &checksum, DigestKind kind) const
{
    std::optional<DigestValue> given = digest_from_hex(checksum.hex, digest_size(kind));
    const char *element =
        checksum.element == Element::kBmapFileSha1 ? "BmapFileSHA1" : "BmapFileChecksum";
    if (!given)
        throw malformed(name_, checksum.line,
                        std::string(element) + " \"" + checksum.hex + "\" is no " +
                            std::string(digest_display_name(kind)) + " in hexadecimal");
    std::string zeroed(text_);
    // A digest cannot cover itself, so it is computed with the character '0' in place of each of
    // its digits. The length stays the same and the spaces around the digits are kept, so every
    // other byte of the file counts as it stands.
    zeroed.replace(checksum.at, checksum.hex.size(), checksum.hex.size(), '0');
    DigestValue found = digest_of(kind, zeroed);
    if (found != *given)
        fail_whole("the map does not match its own checksum: " + std::string(element) + " gives " +
                   given->hex() + ", and the file's " + std::string(digest_display_name(kind)) +
                   " with it as zeros is " + found.hex() + ": it was damaged or changed");
}

void Reader::check_counts()
{
    const uint64_t size = map_.image_size, block = map_.block_size;
    // Leaves room for rounding up to a whole block: blocks times block is below size plus block,
    // so (last + 1) * block_size in BlockMap::end() cannot overflow.
    if (size > UINT64_MAX - block)
        fail_whole("<ImageSize> " + std::to_string(size) + " is larger than any image");
    // Rounds up without adding to size first: 10000 bytes in blocks of 4096 make 2 + 1 = 3, 8192
    // make 2, and an empty image makes 0, so it can have no ranges.
    const uint64_t blocks = size / block + (size % block != 0);
    if (map_.blocks_count != blocks)
        fail_whole("<BlocksCount> " + std::to_string(map_.blocks_count) + ", where an image of " +
                   std::to_string(size) + " bytes holds " + std::to_string(blocks) + " blocks of " +
                   std::to_string(block));
    uint64_t mapped = 0;
    for (const BmapRange &range : map_.ranges) {
        if (range.last >= blocks)
            fail_whole("range " + range_text(range) + " goes past the image's " +
                       std::to_string(blocks) + " blocks");
        if (range.digest && range.digest->size != digest_size(map_.checksum))
            fail_whole("range " + range_text(range) + " has a checksum of " +
                       std::to_string(range.digest->size) + " bytes, where its ChecksumType, " +
                       std::string(digest_type_name(map_.checksum)) + ", has " +
                       std::to_string(digest_size(map_.checksum)));
        // Both ends count: 0-7 adds 8. The sum cannot overflow, as the ranges share no block and
        // lie below blocks.
        mapped += range.last - range.first + 1;
    }
    if (map_.mapped_count != mapped)
        fail_whole("<MappedBlocksCount> " + std::to_string(map_.mapped_count) +
                   ", where its ranges hold " + std::to_string(mapped) + " blocks");
}

BlockMap Reader::read()
{
    if (text_.size() > INT_MAX)
        fail_whole("too large to be a block map");
    parser_.reset(XML_ParserCreate(nullptr));
    if (!parser_)
        throw Failure("no memory to read the block map " + name_);
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser_.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser_.get(), on_doctype);
    const XML_Status status =
        XML_Parse(parser_.get(), text_.data(), static_cast<int>(text_.size()), XML_TRUE);
    // Looked at before status: a parser stopped by guarded() also returns an error, and its
    // message would hide the real cause.
    if (failure_)
        std::rethrow_exception(failure_);
    if (status != XML_STATUS_OK)
        throw malformed(name_, XML_GetErrorLineNumber(parser_.get()),
                        std::string("not XML as a block map is: ") +
                            XML_ErrorString(XML_GetErrorCode(parser_.get())));

    const std::pair<const std::optional<uint64_t> *, const char *> needed[] = {
        {&image_size_, "ImageSize"},
        {&block_size_, "BlockSize"},
        {&blocks_count_, "BlocksCount"},
        {&mapped_count_, "MappedBlocksCount"}};
    for (const auto &[field, element] : needed) {
        if (!*field)
            fail_whole(std::string("no <") + element + ">");
    }
    if (!block_map_seen_)
        fail_whole("no <BlockMap>");
    // Maps before format 1.4 give SHA-1 digests, and name no type.
    if (!checksum_type_ && major_ >= 2)
        fail_whole("no <ChecksumType>");
    map_.checksum = checksum_type_.value_or(DigestKind::kSha1);
    // Maps before format 1.3 give no checksum of their own.
    if (!file_checksum_ && major_ >= 2)
        fail_whole("no <BmapFileChecksum>, the map's checksum of itself");
    // The map's own checksum first: a damaged map is told as one, whatever
    // else the damage has made of it.
    if (file_checksum_)
        check_file_checksum(*file_checksum_, file_checksum_->element == Element::kBmapFileSha1
                                                 ? DigestKind::kSha1
                                                 : map_.checksum);
    // Tested before the cast to 32 bits, which would drop the high bits, and before
    // check_counts(), which divides by it.
    if (*block_size_ == 0 || *block_size_ > UINT32_MAX)
        fail_whole("<BlockSize> " + std::to_string(*block_size_) +
                   ", where a block holds from 1 to " + std::to_string(UINT32_MAX) + " bytes");
    map_.image_size = *image_size_;
    map_.block_size = static_cast<uint32_t>(*block_size_);
    map_.blocks_count = *blocks_count_;
    map_.mapped_count = *mapped_count_;
    check_counts();
    // map_ is a member, so a plain return would copy it, ranges and all.
    return std::move(map_);
}

}  // namespace

BlockMap parse_block_map(std::string_view text, const std::string &name)
{
    return Reader(text, name).read();
}

}  // namespace varnel::tool
