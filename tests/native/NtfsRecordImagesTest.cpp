// NTFS records and the MFT reader over the fixture images, checked against the images'
// manifests and against istat and ils of The Sleuth Kit for the same records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/PubFun.h"
#include "engine/Utils.h"
#include "platform/Text.h"
#include "support/Fixtures.h"
#include "support/PosixDrive.h"

using namespace delvora;
using nlohmann::json;
using testsupport::FixturePath;

namespace {

// Checks the engine's two ways of reading an $MFT against each other and against outside answers.
// ParseImage walks the whole $MFT of an image into a ParsedImage, one item per record number, and
// TMftReader reads single records on request. The outside answers are the JSON manifest beside
// each image and the text printed by istat, ils, fls and icat. Cluster lists are first brought to
// one form by Expand, so that runs from different sources can be compared directly. A Volume must
// outlive the ParseImage call or TMftReader that uses its handle.
const auto& kImages = testsupport::kNtfsImages;
using testsupport::Shell;

std::string Utf8(const char16_t* s) { return plat::ToUtf8(std::u16string(s)); }

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t FileTimeOf(const TFileTime& t) {
    return uint64_t(t.dwLowDateTime) | (uint64_t(t.dwHighDateTime) << 32);
}
// Seconds from 1601-01-01, where FILETIME starts, to 1970-01-01, where Unix time starts.
constexpr uint64_t kEpochDiff = 11644473600ull;
// FILETIME counts units of 100 ns, so 1 second after the Unix epoch gives 11644473601 * 10000000 =
// 116444736010000000. Times before 1970 also work: the unsigned sum wraps back to the right value
// as long as the date is not before 1601.
uint64_t UnixToFileTime(int64_t secs) { return (uint64_t(secs) + kEpochDiff) * 10000000ull; }

// "2016-04-29 12:07:10.000000000 (UTC)" as a FILETIME.
uint64_t ParseIstatTime(const std::string& s) {
    // Zeroed because sscanf fills only six of the fields; the others, such as the daylight saving
    // flag, must not hold garbage.
    std::tm tm{};
    int ns = 0;
    // The last number is taken as nanoseconds, which holds only while the fraction is printed with
    // all nine digits.
    std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ns);
    // struct tm counts years from 1900 and months from 0, so 2016-04 becomes 116 and 3.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm takes the fields as UTC, where mktime would apply the local zone. The zone in the
    // text is not parsed, so the input has to be in UTC. Nanoseconds divided by 100 give FILETIME
    // units.
    return UnixToFileTime(timegm(&tm)) + uint64_t(ns / 100);
}

// What istat says of one record.
struct IstatRecord {
    bool allocated = false;
    std::string name;
    // Stays -1 until a parent line is seen, which also marks the first one as the one to keep.
    int64_t parent = -1;
    uint64_t created = 0, mftModified = 0, accessed = 0, fileModified = 0;
    // Set by the first unnamed $DATA attribute; the three fields below describe that attribute
    // only.
    bool hasDataNA = false;
    bool dataResident = false;
    uint64_t dataSize = 0;
    std::vector<uint64_t> dataClusters;  // of the unnamed $DATA; 0 for a sparse cluster
};

// Runs istat and reads its text as a small state machine: section remembers the last heading, and
// a line is interpreted only under the heading it belongs to. What istat does not print keeps its
// default, so a failed command gives an empty record and the comparisons fail.
IstatRecord Istat(const std::string& img, uint64_t rec) {
    IstatRecord r;
    std::istringstream in(Shell("istat '" + img + "' " + std::to_string(rec)));
    std::string line, section;
    bool inData = false;
    // Group 1 is the attribute's type name, group 4 its own name, and group 5 matches only in
    // "Non-Resident", so an unmatched group 5 means resident.
    std::regex attrRe(R"(^Type: (\$\w+) \((\d+)-(\d+)\)\s+Name: (.*?)\s+(Non-)?Resident.*size: (\d+))");
    while (std::getline(in, line)) {
        if (line.rfind("Allocated File", 0) == 0 || line.rfind("Allocated Directory", 0) == 0)
            r.allocated = true;
        // A heading stays in force until the next one. This matters because a label such as
        // "Created:" alone does not tell which attribute a time belongs to.
        if (line.find("Attribute Values:") != std::string::npos) section = line;
        if (line == "Attributes: ") section = "attrs";
        // Gives the rest of the line after a key at its start. An empty result means either
        // another line or a key without a value, and the callers treat both as absent.
        auto value = [&](const char* key) {
            std::string k = key;
            return line.rfind(k, 0) == 0 ? line.substr(k.size()) : std::string();
        };
        if (section.rfind("$STANDARD_INFORMATION", 0) == 0) {
            if (!value("Created:\t").empty()) r.created = ParseIstatTime(value("Created:\t"));
            if (!value("MFT Modified:\t").empty()) r.mftModified = ParseIstatTime(value("MFT Modified:\t"));
            if (!value("Accessed:\t").empty()) r.accessed = ParseIstatTime(value("Accessed:\t"));
            if (!value("File Modified:\t").empty()) r.fileModified = ParseIstatTime(value("File Modified:\t"));
        }
        if (section.rfind("$FILE_NAME", 0) == 0) {
            // Only the first name and the first parent are kept; further $FILE_NAME values do not
            // replace them.
            if (!value("Name: ").empty() && r.name.empty()) r.name = value("Name: ");
            std::smatch m;
            if (r.parent < 0 && std::regex_search(line, m, std::regex(R"(^Parent MFT Entry: (\d+))")))
                r.parent = std::stoll(m[1]);
        }
        if (section == "attrs") {
            std::smatch m;
            if (std::regex_search(line, m, attrRe)) {
                // Every attribute line decides this anew, so the next attribute ends the
                // collecting of clusters. A named stream shows its name instead of "N/A" and is
                // passed over, and hasDataNA keeps a second unnamed $DATA out.
                inData = m[1] == "$DATA" && m[4] == "N/A" && !r.hasDataNA;
                if (inData) {
                    r.hasDataNA = true;
                    r.dataResident = !m[5].matched;
                    r.dataSize = std::stoull(m[6]);
                }
            } else if (inData) {
                // Lines after the attribute line hold cluster numbers separated by blanks.
                // Extraction stops at the first word that is not a number, and an empty line adds
                // nothing.
                std::istringstream words(line);
                uint64_t c;
                while (words >> c) r.dataClusters.push_back(c);
            }
        }
    }
    return r;
}

// The clusters of a run chain, one entry per cluster (0 for a sparse one).
std::vector<uint64_t> Expand(PFileSegmentListData s) {
    std::vector<uint64_t> out;
    uint64_t prev = 0;
    // NextVcn is the first cluster number after a segment, so each segment starts where the one
    // before ended. Segments (NextVcn 2, Lcn 300), (4, sparse), (5, Lcn 310) give 300, 301, 0, 0,
    // 310.
    for (; s; s = s->Next) {
        for (uint64_t v = prev; v < s->NextVcn; ++v)
            out.push_back(s->Lcn == SPARSE_LCN ? 0 : s->Lcn + (v - prev));
        prev = s->NextVcn;
    }
    return out;
}
// The same form from the reader's runs, which carry a length instead of an end and mark a sparse
// run by a negative LCN.
std::vector<uint64_t> Expand(const TRunList& runs) {
    std::vector<uint64_t> out;
    for (const auto& r : runs)
        for (uint32_t k = 0; k < r.Length; ++k) out.push_back(r.LCN < 0 ? 0 : uint64_t(r.LCN) + k);
    return out;
}

// A missing or malformed manifest makes parse throw, which fails the test.
json Manifest(const std::string& image) {
    std::ifstream f(FixturePath(image) + ".json");
    return json::parse(f);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An image mapped as drive n: with a raw volume handle on it.
class Volume {
public:
    explicit Volume(const std::string& image)
        : path_(FixturePath(image)), drive_(u'n', path_) {
        // This path names the volume itself and not a file on it, so read offsets count from the
        // first byte of the image.
        handle_ = plat::CreateFileW(u"\\\\.\\N:", plat::GENERIC_READ_,
                                    plat::FILE_SHARE_READ_ | plat::FILE_SHARE_WRITE_,
                                    plat::OPEN_EXISTING_, 0);
    }
    ~Volume() {
        // The handle is closed here, in the body, because the members are destroyed after it: the
        // mapped drive is still there when its handle goes.
        if (handle_ != INVALID_HANDLE_VALUE) plat::CloseHandle(handle_);
    }
    // Lent to the caller; the Volume still closes it.
    THandle Handle() const { return handle_; }
    const std::string& Path() const { return path_; }

private:
    // Declared before drive_, whose initializer uses it; members are initialized in order of
    // declaration.
    std::string path_;
    testsupport::TestDrive drive_;
    THandle handle_ = INVALID_HANDLE_VALUE;
};

// Every record of an image parsed as the normal scan does: record 0 first, then each record
// through the $MFT's runs.
struct ParsedImage {
    std::unique_ptr<TNtfsVolumeInfo> vol = std::make_unique<TNtfsVolumeInfo>();
    TMFTDataInfo mftInfo{};
    // Indexed by record number, with null where no item was built. The items belong to this
    // struct.
    TPointerList inodes;
    // Items that BuildRecordItems gives back outside the table, among them those of record 0,
    // which is parsed without a table.
    vcl::TList extra;
    uint64_t recordCount = 0;
    uint64_t fileRecords = 0;  // records that begin with "FILE"
    uint64_t parsed = 0;       // of them: fixed up and parsed
    ~ParsedImage() {
        for (PFileInfo p : inodes) FreeFileInfo(p);
        // Record 0's items share their runs with the $MFT data info.
        for (int i = 0; i < extra.Count(); ++i) {
            auto* p = static_cast<PFileInfo>(extra.Get(i));
            // Detached so that the shared runs are released once, by the FreeSegmentList calls
            // below, and not a second time with the item.
            if (p->Inode == 0) p->Segments = nullptr;
            FreeFileInfo(p);
        }
        FreeSegmentList(mftInfo.MftDataSegments);
        FreeSegmentList(mftInfo.MftBitmapSegments);
    }
};

// An ASSERT in here returns from this function only, not from the test. Callers must check
// HasFatalFailure before they use out, which may be half filled.
void ParseImage(const Volume& v, ParsedImage& out) {
    TNTFS_BPB bpb;
    ASSERT_EQ(ReadDiskData(v.Handle(), &bpb, 512, 0), 512u);
    std::memset(out.vol.get(), 0, sizeof(TNtfsVolumeInfo));
    FillNtfsVolumeInfo(*out.vol, bpb);
    const uint64_t recSize = out.vol->BytesPerMftRecord;
    const uint64_t cluster = out.vol->BytesPerSector * out.vol->SectorsPerCluster;
    std::vector<uint8_t> rec(recSize);
    // Record 0 describes the $MFT itself, so it is the one record that has to be found through the
    // boot sector: start cluster times cluster size, for example 4 * 4096 = 16384.
    ASSERT_EQ(ReadDiskData(v.Handle(), rec.data(), uint32_t(recSize),
                           int64_t(out.vol->MftStartLcn * cluster)),
              recSize);
    // NTFS stores a check value over the last two bytes of each sector of a record. The real bytes
    // must be put back before parsing, or fields that cross a sector end are read wrong.
    ASSERT_TRUE(ApplyMftFixup(*out.vol, rec.data(), recSize));
    // No table is passed, as its size is not known yet. What counts here is mftInfo, which
    // receives the runs, the bitmap and the size that the rest of the function needs.
    ASSERT_TRUE(BuildRecordItems(nullptr, 0, 0, &out.mftInfo, rec.data(), recSize, &out.extra));
    ASSERT_NE(out.mftInfo.MftDataSegments, nullptr);
    ASSERT_NE(out.mftInfo.MftBitmapSegments, nullptr);
    ASSERT_GT(out.mftInfo.MftDataSize, 0u);
    // The table must have its full size before the loop, which stores items by record number.
    // 65,536 bytes of 1,024-byte records give 64 slots.
    out.recordCount = out.mftInfo.MftDataSize / recSize;
    out.inodes.assign(out.recordCount, nullptr);
    for (uint64_t i = 1; i < out.recordCount; ++i) {
        bool ok = ReadMftRecordByIndex(v.Handle(), *out.vol, out.mftInfo.MftDataSegments,
                                       int64_t(i), rec.data(), uint32_t(recSize));
        // Tested before ok, because a slot without the signature holds no record and its read may
        // fail without that being an error. Once the signature is there, a failed read counts
        // against the engine.
        if (std::memcmp(rec.data(), "FILE", 4) != 0) continue;
        ++out.fileRecords;
        EXPECT_TRUE(ok) << "record " << i;
        if (!ok) continue;
        bool built = BuildRecordItems(&out.inodes, i, out.recordCount, nullptr, rec.data(),
                                      recSize, &out.extra);
        EXPECT_TRUE(built) << "record " << i;
        if (built) ++out.parsed;
    }
}

class NtfsRecordImage : public ::testing::TestWithParam<const char*> {};

}  // namespace

// Each deleted file is judged twice: the manifest says what was put on the image, and istat says
// what an independent reader finds in the same record.
TEST_P(NtfsRecordImage, EveryRecordIsParsedAndDeletedFilesMatchManifestAndIstat) {
    const std::string image = GetParam();
    ASSERT_TRUE(testsupport::FileExists(FixturePath(image))) << image;
    json m = Manifest(image);
    Volume v(image);
    ASSERT_NE(v.Handle(), INVALID_HANDLE_VALUE);
    ParsedImage img;
    ParseImage(v, img);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(img.vol->BytesPerMftRecord, m["record_size"].get<uint64_t>());
    EXPECT_EQ(img.vol->BytesPerSector * img.vol->SectorsPerCluster, m["cluster_size"].get<uint64_t>());
    // NTFS keeps records 0 to 15 for its own files, and record 0 is not counted here, so more than
    // 16 shows that the walk went beyond them.
    EXPECT_GT(img.fileRecords, 16u);
    EXPECT_EQ(img.parsed, img.fileRecords);

    for (const auto& e : m["deleted"]) {
        uint64_t rec = e["mft_record"];
        SCOPED_TRACE(image + " " + e["path"].get<std::string>() + " record " + std::to_string(rec));
        ASSERT_LT(rec, img.inodes.size());
        PFileInfo item = img.inodes[rec];
        ASSERT_NE(item, nullptr);
        IstatRecord st = Istat(v.Path(), rec);
        EXPECT_FALSE(item->InUse);
        EXPECT_FALSE(st.allocated);
        EXPECT_EQ(item->IsDir, e["is_dir"].get<bool>());
        EXPECT_EQ(item->Inode, rec);
        if (!e.value("name_lost", false)) {
            EXPECT_EQ(Utf8(item->Name), Basename(e["path"]));
            EXPECT_EQ(Utf8(item->Name), st.name);
            EXPECT_EQ(item->ParentInode, e["parent_record"].get<uint64_t>());
            EXPECT_EQ(int64_t(item->ParentInode), st.parent);
        } else {
            EXPECT_EQ(item->Name[0], 0);
            EXPECT_EQ(item->ParentInode, 5u);  // no $FILE_NAME: the root stands in
        }
        // Creation time from the manifest; the three times as istat reads them.
        EXPECT_EQ(FileTimeOf(item->CreationTime), UnixToFileTime(e["ctime"]));
        EXPECT_EQ(FileTimeOf(item->CreationTime), st.created);
        // The record parse's LastWriteTime is matched with istat's "MFT Modified" time. The
        // reader's field of the same name is matched with the manifest's mtime in
        // MftReaderAgreesWithTheRecordParse, so the two expectations are not interchangeable.
        EXPECT_EQ(FileTimeOf(item->LastWriteTime), st.mftModified);
        EXPECT_EQ(FileTimeOf(item->LastAccessTime), st.accessed);
        // Size, runs and contents are compared for files only.
        if (e["is_dir"]) continue;
        EXPECT_EQ(uint64_t(item->Size), e["size"].get<uint64_t>());
        EXPECT_EQ(uint64_t(item->Size), st.dataSize);
        EXPECT_EQ(item->HasAttributeList, e["attribute_list"].get<bool>());
        EXPECT_EQ(item->DataInMFT, e["resident"].get<bool>());
        EXPECT_EQ(st.dataResident, e["resident"].get<bool>());
        if (!e["resident"]) {
            std::vector<uint64_t> clusters = Expand(item->Segments);
            if (e["compressed"]) {
                // istat lists a compressed file's clusters up to its size; the runs go on to
                // the end of its last compression unit, sparse.
                uint64_t cs = m["cluster_size"];
                // The size rounded up to whole clusters: 5,000 bytes at 4,096 give (5000 + 4095) /
                // 4096 = 2.
                size_t used = size_t((uint64_t(item->Size) + cs - 1) / cs);
                ASSERT_GE(clusters.size(), used);
                for (size_t k = used; k < clusters.size(); ++k) EXPECT_EQ(clusters[k], 0u);
                clusters.resize(used);
            }
            EXPECT_EQ(clusters, st.dataClusters);
            uint64_t real = 0;
            // Sparse clusters are 0 in the list and take no space, so only the others count.
            for (uint64_t c : st.dataClusters) real += c != 0;
            if (!e["compressed"] && !e["sparse"]) {
                EXPECT_EQ(item->Clusters, real);
            }
        } else {
            EXPECT_EQ(item->Segments, nullptr);
            // The resident value lies where the item says: its bytes are the file's.
            std::vector<uint8_t> rec1(img.vol->BytesPerMftRecord);
            // Read again because ParseImage reuses a single buffer for all records and keeps only
            // the offset of the value.
            ASSERT_TRUE(ReadMftRecordByIndex(v.Handle(), *img.vol, img.mftInfo.MftDataSegments,
                                             int64_t(rec), rec1.data(), uint32_t(rec1.size())));
            // Must hold before the bytes are taken below, or the string would be built from memory
            // past the record.
            ASSERT_LE(item->DataOffsetInMFT + uint64_t(item->Size), rec1.size());
            if (e.contains("file")) {
                std::ifstream f(FixturePath(e["file"]), std::ios::binary);
                std::string want((std::istreambuf_iterator<char>(f)), {});
                EXPECT_EQ(std::string(reinterpret_cast<char*>(rec1.data()) + item->DataOffsetInMFT,
                                      size_t(item->Size)),
                          want);
            }
        }
    }
}

// ils lists unallocated records by default, which gives a second opinion on the deleted state, the
// times and the size without relying on the manifest.
TEST_P(NtfsRecordImage, DeletedRecordsAgreeWithIls) {
    const std::string image = GetParam();
    Volume v(image);
    ParsedImage img;
    ParseImage(v, img);
    ASSERT_FALSE(HasFatalFailure());
    // st_ino|st_alloc|st_uid|st_gid|st_mtime|st_atime|st_ctime|st_crtime|st_mode|st_nlink|st_size
    std::istringstream in(Shell("ils '" + v.Path() + "'"));
    std::string line;
    int compared = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '|')) f.push_back(cell);
        // The column heading also has 11 cells, but its second one is "st_alloc" and not "f", so
        // it drops out with the other lines that describe no free record.
        if (f.size() != 11 || f[1] != "f") continue;
        uint64_t rec = std::stoull(f[0]);
        // Records without an item are passed over, which is why the count at the end is needed.
        if (rec >= img.inodes.size() || !img.inodes[rec]) continue;
        PFileInfo item = img.inodes[rec];
        SCOPED_TRACE(image + " record " + f[0]);
        EXPECT_FALSE(item->InUse);
        // ils prints whole Unix seconds, so the FILETIME is divided down first, dropping the
        // fraction, and then moved to the Unix epoch.
        EXPECT_EQ(FileTimeOf(item->LastAccessTime) / 10000000 - kEpochDiff, std::stoull(f[5]));
        // Cell 6 is st_ctime, the change time of the record, in line with the "MFT Modified" time
        // used for istat.
        EXPECT_EQ(FileTimeOf(item->LastWriteTime) / 10000000 - kEpochDiff, std::stoull(f[6]));
        EXPECT_EQ(FileTimeOf(item->CreationTime) / 10000000 - kEpochDiff, std::stoull(f[7]));
        if (!item->IsDir) {
            EXPECT_EQ(uint64_t(item->Size), std::stoull(f[10]));
        }
        ++compared;
    }
    // Without this the test would pass when ils fails or when every line is skipped.
    EXPECT_GT(compared, 0);
}

// The reader finds the $MFT by itself from the handle. Its geometry, runs and record contents must
// therefore agree with ParseImage, which got them by another path.
TEST_P(NtfsRecordImage, MftReaderAgreesWithTheRecordParse) {
    const std::string image = GetParam();
    json m = Manifest(image);
    Volume v(image);
    ParsedImage img;
    ParseImage(v, img);
    ASSERT_FALSE(HasFatalFailure());
    TMftReader reader(v.Handle());
    EXPECT_EQ(reader.MftRecSize(), img.vol->BytesPerMftRecord);
    EXPECT_EQ(reader.ClusterSize(), img.vol->BytesPerSector * img.vol->SectorsPerCluster);
    EXPECT_EQ(uint64_t(reader.MftSize()), img.mftInfo.MftDataSize);
    EXPECT_EQ(Expand(reader.MftRunList()), Expand(img.mftInfo.MftDataSegments));
    // The reader's bitmap may be longer than the attribute's size, but never shorter.
    EXPECT_GE(reader.MftBitmap().size(), img.mftInfo.MftBitmapSize);

    for (const auto& e : m["deleted"]) {
        uint64_t rec = e["mft_record"];
        SCOPED_TRACE(image + " " + e["path"].get<std::string>());
        bool scs = false;
        // scs starts out false, so a true value afterwards comes from this call. The returned info
        // belongs to the test and is released at the end of the loop body.
        PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(int64_t(rec)), 0, scs);
        ASSERT_NE(fi, nullptr);
        EXPECT_TRUE(scs);
        EXPECT_TRUE(fi->Deleted);
        EXPECT_EQ(fi->IsDir, e["is_dir"].get<bool>());
        EXPECT_EQ(fi->RecordNo, int64_t(rec));
        if (!e.value("name_lost", false)) {
            EXPECT_EQ(plat::ToUtf8(reader.GetFileName(fi)), Basename(e["path"]));
            EXPECT_EQ(fi->ParentMftRef, e["parent_record"].get<int64_t>());
        }
        TFileInfo std{};
        EXPECT_TRUE(reader.GetFileStdInfo(std, fi));
        EXPECT_EQ(FileTimeOf(std.CreationTime), UnixToFileTime(e["ctime"]));
        EXPECT_EQ(FileTimeOf(std.LastWriteTime), UnixToFileTime(e["mtime"]));
        // 0x800 is the Windows file attribute for compressed files; the flag in the record info
        // must say the same as the standard information.
        EXPECT_EQ(fi->Compressed, (std.Attributes & 0x800) != 0);
        if (e.value("compressed", false)) {
            EXPECT_TRUE(fi->Compressed);
        }
        EXPECT_FALSE(fi->Encrypted);
        if (!e["is_dir"]) {
            EXPECT_EQ(uint64_t(reader.GetFileSize(fi)), e["size"].get<uint64_t>());
            PFileInfo item = img.inodes[rec];
            ASSERT_NE(item, nullptr);
            std::vector<uint64_t> own = Expand(item->Segments);
            std::vector<uint64_t> all = Expand(reader.GetFileRunList(fi));
            if (e["attribute_list"]) {
                // The record keeps only its first extent; the reader follows the attribute
                // list (read in whole clusters) to the extension record that still names this
                // record as its base, and so finds every run of the file.
                ASSERT_GT(all.size(), own.size());
                // The record's own runs must be the start of the full list. The length check above
                // keeps std::equal from running past the end of all.
                EXPECT_TRUE(std::equal(own.begin(), own.end(), all.begin()));
                ASSERT_TRUE(e.contains("file"));
                std::ifstream f(FixturePath(e["file"]), std::ios::binary);
                std::string want((std::istreambuf_iterator<char>(f)), {});
                std::string data;
                std::vector<char> buf(reader.ClusterSize());
                for (uint64_t c : all) {
                    // 0 would stand for a sparse cluster, and reading it as an address would fetch
                    // the start of the volume instead.
                    ASSERT_NE(c, 0u);
                    ASSERT_EQ(ReadDiskData(v.Handle(), buf.data(), uint32_t(buf.size()),
                                           int64_t(c) * int64_t(buf.size())),
                              buf.size());
                    data.append(buf.data(), buf.size());
                }
                // The last cluster is read whole, so the bytes after the file's end are cut off: a
                // file of 5,000 bytes takes 8,192 here and loses 3,192.
                data.resize(want.size());
                // Compared as a condition so that a failure prints the message and not the whole
                // contents of both strings.
                EXPECT_TRUE(data == want) << "the runs do not give the file's bytes";
            } else {
                EXPECT_EQ(all, own);
            }
            TRunList runs;
            // The empty name selects the unnamed stream. The returned attribute is a block of its
            // own that the caller releases with FreeMftBlock, apart from fi.
            PMftAttr first = reader.GetFileDataStreamRunList(fi, u"", runs);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(Expand(runs), all);
            FreeMftBlock(first);
            TFileInfo holder{};
            // The holder only lends fi to GetFileStreams; fi is still released once, below.
            holder.FSData = fi;
            auto streams = reader.GetFileStreams(&holder);
            ASSERT_FALSE(streams.empty());
            EXPECT_EQ(streams[0].Name, u"");
            EXPECT_EQ(uint64_t(streams[0].Size), e["size"].get<uint64_t>());
            size_t named = e.contains("streams") ? e["streams"].size() : 0;
            // The unnamed stream comes first, followed by the named ones in the manifest's order,
            // which the loop below relies on.
            ASSERT_EQ(streams.size(), 1 + named);
            for (size_t k = 0; k < named; ++k) {
                EXPECT_EQ(plat::ToUtf8(streams[1 + k].Name), e["streams"][k]["name"]);
                EXPECT_EQ(uint64_t(streams[1 + k].Size), e["streams"][k]["size"].get<uint64_t>());
            }
            EXPECT_EQ(reader.GetEfsData(fi), nullptr);
        }
        FreeNtfsFileInfo(fi);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsRecordImage, ::testing::ValuesIn(kImages),
                         [](const auto& info) {
                             std::string s = info.param;
                             // Test names may hold only letters, digits and underscores, so
                             // "ntfs-attrlist.img" becomes "ntfs_attrlist_img". Two images that
                             // differ only in such signs would get the same name. The cast is
                             // needed because isalnum is undefined for negative values.
                             for (char& c : s) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

// A live file whose $DATA continues in an extension record: the reader follows the attribute
// list and the runs give back the file's bytes.
TEST(NtfsAttributeList, RunListSpansTheExtensionRecords) {
    const std::string image = "ntfs-attrlist.img";
    Volume v(image);
    TMftReader reader(v.Handle());
    json m = Manifest(image);
    // The live file of the image: fls names its record.
    std::string fls = Shell("fls '" + v.Path() + "'");
    std::smatch hit;
    // 128 is the type number of $DATA. fls puts an asterisk before the number of a deleted entry,
    // so this pattern matches the live file only.
    ASSERT_TRUE(std::regex_search(fls, hit, std::regex(R"(r/r (\d+)-128-\d+:\talist-b\.bin)")));
    int64_t rec = std::stoll(hit[1]);
    bool scs = false;
    PNtfsFileInfo fi = reader.ReadFileInfo(reader.GetMftRecOffset(rec), 0, scs);
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(fi->MftAttrs[MFT_SLOT_ATTRIBUTE_LIST].empty());
    EXPECT_TRUE(fi->MftAttrs[MFT_SLOT_FILE_NAME].empty());  // in an extension record
    // The base record has no name of its own, so this succeeds only if the reader has gone through
    // the attribute list.
    EXPECT_EQ(reader.GetFileName(fi), u"alist-b.bin");
    // 5 is the record of the root folder.
    EXPECT_EQ(fi->ParentMftRef, 5);
    int64_t size = reader.GetFileSize(fi);
    EXPECT_EQ(size, m["live"][0]["size"].get<int64_t>());
    TRunList runs = reader.GetFileRunList(fi);
    // More than one extent: the runs cover the whole file.
    uint64_t clusters = 0;
    for (const auto& r : runs) clusters += r.Length;
    // Runs cover whole clusters, so the size is rounded up before comparing: 10,000 bytes at 4,096
    // need 3 clusters, or 12,288 bytes. A lost extent would make the left side smaller.
    EXPECT_EQ(clusters * reader.ClusterSize(), uint64_t(size + reader.ClusterSize() - 1) /
                                                   reader.ClusterSize() * reader.ClusterSize());
    // The bytes along the runs are the file's, as icat reads them.
    std::string data;
    std::vector<uint8_t> buf(reader.ClusterSize());
    for (const auto& r : runs)
        for (uint32_t k = 0; k < r.Length; ++k) {
            // A negative LCN marks a sparse run, which has no place on the disk to read from.
            ASSERT_GE(r.LCN, 0);
            ASSERT_EQ(ReadDiskData(v.Handle(), buf.data(), uint32_t(buf.size()),
                                   (r.LCN + k) * int64_t(buf.size())),
                      buf.size());
            data.append(reinterpret_cast<char*>(buf.data()), buf.size());
        }
    // Drops what follows the file's end in its last cluster, since icat stops at the file's size.
    data.resize(size_t(size));
    EXPECT_EQ(data, Shell("icat '" + v.Path() + "' " + std::to_string(rec)));
    TRunList streamRuns;
    PMftAttr first = reader.GetFileDataStreamRunList(fi, u"", streamRuns);
    ASSERT_NE(first, nullptr);
    // Of the attributes that together hold the stream, the one returned must be the one that
    // starts at its first cluster. The cast is valid because this $DATA is non-resident.
    EXPECT_EQ(reinterpret_cast<const TMftNonResidentAttr*>(first)->StartVcn, 0);
    FreeMftBlock(first);
    EXPECT_EQ(Expand(streamRuns), Expand(runs));
    FreeNtfsFileInfo(fi);
}
