// The crash handler's view of the process: its mappings, and symbols from the modules' own
// symbol tables.
#include "foundation/CrashParts.h"

#include <elf.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace crash {

// Holds the raw text of /proc/self/maps; each Mapping's path points into it, so it must stay
// unchanged while g_mappings is in use, and every ReadMappings call rewrites both.
char g_maps[kMapsBytes];
std::size_t g_mapsLen = 0;
Mapping g_mappings[kMaxMappings];
std::size_t g_mappingCount = 0;
// Scratch buffer for reading the symbol table; at 24 bytes per Elf64_Sym it holds 2730 symbols per
// read.
unsigned char g_chunk[64 * 1024];

namespace {

// Consumes hex digits up to the first non-hex character or the end, moving p past them; for
// "7f3a-b000" it yields 0x7f3a and leaves p on '-'. It returns false when no digit was read.
bool ParseHex(const char*& p, const char* end, std::uint64_t& out)
{
    out = 0;
    const char* start = p;
    while (p < end) {
        const char c = *p;
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            break;
        out = (out << 4) | static_cast<std::uint64_t>(d);
        ++p;
    }
    return p > start;
}

// Moves past the current run of non-space characters and then past the spaces after it, leaving p
// on the next field.
void SkipField(const char*& p, const char* end)
{
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
}

}   // namespace

// Parses lines of the form "start-end perms offset device inode [path]". A line whose start-end
// pair does not parse is dropped, and parsing stops after kMaxMappings entries.
void ReadMappings()
{
    g_mapsLen = 0;
    g_mappingCount = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Reads until end of file or a full buffer, retrying reads interrupted by a signal.
    while (g_mapsLen < kMapsBytes) {
        const ssize_t n = ::read(fd, g_maps + g_mapsLen, kMapsBytes - g_mapsLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        g_mapsLen += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A text cut by the buffer keeps its whole lines only.
    if (g_mapsLen == kMapsBytes) {
        // Only a completely filled buffer is trimmed back to its last newline.
        while (g_mapsLen > 0 && g_maps[g_mapsLen - 1] != '\n')
            --g_mapsLen;
    }
    const char* p = g_maps;
    const char* const end = g_maps + g_mapsLen;
    while (p < end && g_mappingCount < kMaxMappings) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        Mapping m{};
        const char* q = p;
        // The pre-increment steps over the '-' before the end address is parsed.
        if (ParseHex(q, lineEnd, m.start) && q < lineEnd && *q == '-' && ParseHex(++q, lineEnd, m.end)) {
            while (q < lineEnd && *q == ' ')
                ++q;
            // The permissions field looks like "r-xp", and its third character marks an executable
            // mapping.
            m.exec = lineEnd - q > 2 && q[2] == 'x';
            SkipField(q, lineEnd);   // permissions
            ParseHex(q, lineEnd, m.offset);
            while (q < lineEnd && *q == ' ')
                ++q;
            SkipField(q, lineEnd);   // device
            SkipField(q, lineEnd);   // inode
            // Only names starting with '/' count as file paths; anonymous and bracketed mappings
            // keep a null path. A path longer than kMaxPath is also dropped, because ResolveModule
            // copies it into a buffer of kMaxPath + 1 bytes.
            if (q < lineEnd && *q == '/') {
                m.path = q;
                m.pathLen = static_cast<std::size_t>(lineEnd - q);
                if (m.pathLen > kMaxPath)
                    m.path = nullptr;
            }
            g_mappings[g_mappingCount++] = m;
        }
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

// Linear scan whose end address is exclusive; the first mapping containing the address is
// returned.
const Mapping* MappingOf(std::uint64_t address)
{
    for (std::size_t i = 0; i < g_mappingCount; ++i)
        if (address >= g_mappings[i].start && address < g_mappings[i].end)
            return &g_mappings[i];
    return nullptr;
}

// Compares path bytes, so separate mappings of one file match, while two null paths never do.
bool SamePath(const Mapping& a, const Mapping& b)
{
    return a.path && b.path && a.pathLen == b.pathLen && std::memcmp(a.path, b.path, a.pathLen) == 0;
}

namespace {

// Succeeds only when every byte was read; a short file (read returning 0) fails.
bool ReadAt(int fd, void* out, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}   // namespace

// Resolves the frames that lie in the module of `module` from one pass over its symbol table.
void ResolveModule(const Mapping& module)
{
    char path[kMaxPath + 1];
    std::memcpy(path, module.path, module.pathLen);
    path[module.pathLen] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    Elf64_Ehdr eh;
    // Anything other than a 64-bit ELF file with the expected header entry sizes leaves every
    // frame unresolved.
    if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_phentsize != sizeof(Elf64_Phdr)) {
        ::close(fd);
        return;
    }
    // Load bias: where the module's first loaded segment went.
    std::uint64_t firstVaddr = ~0ull;
    // Finds the lowest link-time address of file offset 0 over the loadable segments; for vaddr
    // 0x1000 at offset 0x1000 that is 0.
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!ReadAt(fd, &ph, sizeof ph, eh.e_phoff + i * sizeof ph))
            break;
        if (ph.p_type == PT_LOAD && ph.p_vaddr - ph.p_offset < firstVaddr)
            firstVaddr = ph.p_vaddr - ph.p_offset;
    }
    // Finds the lowest run-time address of file offset 0 over this file's mappings: start
    // 0x7f0000001000 at offset 0x1000 gives 0x7f0000000000. The bias is the difference, so
    // st_value 0x1230 lands at 0x7f0000001230.
    std::uint64_t base = ~0ull;
    for (std::size_t i = 0; i < g_mappingCount; ++i)
        if (SamePath(g_mappings[i], module) && g_mappings[i].start - g_mappings[i].offset < base)
            base = g_mappings[i].start - g_mappings[i].offset;
    if (firstVaddr == ~0ull || base == ~0ull) {
        ::close(fd);
        return;
    }
    const std::uint64_t bias = base - firstVaddr;
    // The full symbol table when it is there, else the dynamic one.
    Elf64_Shdr symtab{}, strtab{};
    bool haveSymtab = false;
    // Only the first section of the wanted type is tried. If its string table header cannot be
    // read, the search moves on to the dynamic table.
    for (int pass = 0; pass < 2 && !haveSymtab; ++pass) {
        const std::uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (unsigned i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh;
            if (!ReadAt(fd, &sh, sizeof sh, eh.e_shoff + i * sizeof sh))
                break;
            // sh_link gives the section index of the string table that belongs to this symbol
            // table.
            if (sh.sh_type != wanted || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum)
                continue;
            if (ReadAt(fd, &strtab, sizeof strtab, eh.e_shoff + sh.sh_link * sizeof strtab)) {
                symtab = sh;
                haveSymtab = true;
            }
            break;
        }
    }
    if (!haveSymtab) {
        ::close(fd);
        return;
    }
    // Per-frame best match so far, indexed like g_frames.
    std::uint64_t bestStart[kMaxFrames] = {};
    bool bestGlobal[kMaxFrames] = {};
    const std::size_t perChunk = sizeof g_chunk / sizeof(Elf64_Sym);
    const std::uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
    for (std::uint64_t first = 0; first < count; first += perChunk) {
        const std::size_t n = static_cast<std::size_t>(count - first < perChunk ? count - first : perChunk);
        if (!ReadAt(fd, g_chunk, n * sizeof(Elf64_Sym), symtab.sh_offset + first * sizeof(Elf64_Sym)))
            break;
        for (std::size_t k = 0; k < n; ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, g_chunk + k * sizeof sym, sizeof sym);
            // Only defined functions with a nonzero size can contain an address.
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_size == 0)
                continue;
            const std::uint64_t start = sym.st_value + bias;
            for (int f = 0; f < g_frameCount; ++f) {
                Frame& frame = g_frames[f];
                if (!SamePath(*frame.module, module))
                    continue;
                // Return addresses point after the call; look up the call itself.
                const std::uint64_t at = f == 0 ? frame.pc : frame.pc - 1;
                // The range is half-open: for start 0x1000 and size 0x20, 0x101f matches and
                // 0x1020 does not.
                if (at < start || at - start >= sym.st_size)
                    continue;
                // The innermost symbol wins; at one address a global name beats a local alias.
                const bool global = ELF64_ST_BIND(sym.st_info) != STB_LOCAL;
                // The symbol with the higher start wins because it lies closer to the address.
                if (!frame.found || start > bestStart[f] || (start == bestStart[f] && global && !bestGlobal[f])) {
                    frame.found = true;
                    frame.nameOffset = sym.st_name;
                    bestStart[f] = start;
                    bestGlobal[f] = global;
                }
            }
        }
    }
    // Names are read only after the whole table has been scanned, so each frame costs a single
    // string read.
    for (int f = 0; f < g_frameCount; ++f) {
        Frame& frame = g_frames[f];
        if (!frame.found || !SamePath(*frame.module, module))
            continue;
        frame.name[0] = '\0';
        // A name offset outside the string table leaves the frame unresolved.
        if (frame.nameOffset >= strtab.sh_size) {
            frame.found = false;
            continue;
        }
        // Up to kMaxSymbolName bytes are read, bytes past the name's own terminator included. The
        // extra byte in Frame::name holds the terminator that is written afterwards.
        std::size_t want = kMaxSymbolName;
        if (strtab.sh_size - frame.nameOffset < want)
            want = static_cast<std::size_t>(strtab.sh_size - frame.nameOffset);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t r = ::pread(fd, frame.name + got, want - got,
                                      static_cast<off_t>(strtab.sh_offset + frame.nameOffset + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        frame.name[got] = '\0';
        // An empty or unreadable name counts as not found.
        if (frame.name[0] == '\0')
            frame.found = false;
    }
    ::close(fd);
}

}   // namespace crash
