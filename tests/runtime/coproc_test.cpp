// Coprocessor records: peak-speed formulas and fallbacks, derived OpenCL
// numbers, the typed parsers' fallbacks, table limits, and the writers'
// request and PCI variants.
#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "runtime/coproc.h"
#include "tests/runtime/init_data_fixtures.h"

using namespace init_data_fixtures;

namespace {
// The size check comes first because s.size() - tail.size() is unsigned: a tail longer than s
// would make it wrap and compare() would throw std::out_of_range. An empty tail matches any s.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

// The version number is major * 100 + minor and is taken only from text that begins with "OpenCL
// ", so "OpenCL 1.2 ..." gives 102 while "Vendor OpenCL 1.2" gives nothing. The revision is the
// number after the last opening parenthesis times 100: "(1214.3)" gives 121430, and "(a (b)
// (7.25)" gives 725. The two are independent, as the rows with only one of them show.
TEST(OpenclDeviceProp, DerivedVersionAndRevision) {
    struct Case {
        const char* device_version;
        int version_int;  // 0: left unchanged from the cleared record
        int revision;
    };
    const Case cases[] = {
        {"OpenCL 1.2 AMD-APP (1214.3)", 102, 121430},
        {"OpenCL 3.0 CUDA", 300, 0},
        {"OpenCL 2.1 NEO (a (b) (7.25)", 201, 725},
        {"OpenCL 1.1 (abc)", 101, 0},
        {"Vendor OpenCL 1.2", 0, 0},
        {"(99999999999999)", 0, 0},           // out of range: no revision
        {"OpenCL 99999999.1 (2.5)", 0, 250},  // version number beyond int: left
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        // The text has no opening tag, since parse() is called after the caller has consumed it
        // and stops at the end tag named in its second argument.
        std::string text = std::string("<opencl_device_version>") + c.device_version +
                           "</opencl_device_version>\n<max_compute_units>3</max_compute_units>\n"
                           "</coproc_opencl>";
        TextParser p(text.c_str());
        // A new record for each row, so an expected 0 cannot be a value left by the row before.
        OPENCL_DEVICE_PROP prop;
        ASSERT_EQ(prop.parse(p.xp, "/coproc_opencl"), 0) << c.device_version;
        EXPECT_EQ(prop.opencl_device_version_int, c.version_int) << c.device_version;
        EXPECT_EQ(prop.opencl_driver_revision, c.revision) << c.device_version;
        // This element follows the version text, so reading it shows that a malformed version does
        // not stop the parse.
        EXPECT_EQ(prop.max_compute_units, 3);
    }
}

// Each number is too wide for 32 bits. 0x100001002 is 2^32 + 0x1002, so keeping the low 32 bits
// leaves 0x1002. 17179869184 is 2^34, and 18446744073709551615 is 2^64 - 1, which a signed 64-bit
// read could not hold.
TEST(OpenclDeviceProp, WideValuesAndEndOfInput) {
    TextParser p(
        "<vendor_id>0x100001002</vendor_id><global_mem_size>17179869184</global_mem_size>"
        "<execution_capabilities>18446744073709551615</execution_capabilities>"
        "</opencl_cpu_info>");
    OPENCL_DEVICE_PROP prop;
    ASSERT_EQ(prop.parse(p.xp, "/opencl_cpu_info"), 0);
    EXPECT_EQ(prop.vendor_id, 0x1002u);  // kept in 32 bits
    EXPECT_EQ(prop.global_mem_size, 17179869184ULL);
    EXPECT_EQ(prop.execution_capabilities, 18446744073709551615ULL);

    // Without its end tag the element is incomplete. The call must fail although the name itself
    // was read.
    TextParser cut("<name>x</name>");
    EXPECT_EQ(prop.parse(cut.xp, "/opencl_cpu_info"), ERR_XML_PARSE);
}

// Peak speed is clockRate * 1000 * multiProcessorCount * per_clock. For capability 3.5 that is 1e9
// * 2 * 384 = 7.68e11. The pairs 2.0 and 2.1 share a major number but differ in cores per
// multiprocessor (32 and 48), so the minor number has to be looked at too.
TEST(CoprocPeakFlops, NvidiaByComputeCapability) {
    struct Case {
        int major, minor;
        double per_clock;  // cores per multiprocessor x flops per clock
    };
    const Case cases[] = {{1, 3, 8 * 3}, {2, 0, 32 * 2}, {2, 1, 48 * 2}, {3, 5, 192 * 2}, {7, 5, 128 * 2}};
    for (const Case& c : cases) {
        COPROC_NVIDIA nv;
        // The clock is in kHz, so 1000000 stands for 1e9 cycles per second in the expected value.
        nv.clockRate = 1000000;
        nv.multiProcessorCount = 2;
        nv.major = c.major;
        nv.minor = c.minor;
        nv.set_peak_flops();
        EXPECT_DOUBLE_EQ(nv.peak_flops, 1e9 * 2 * c.per_clock) << c.major << "." << c.minor;
    }
}

// Three steps are tried in order: the vendor's own fields, then OpenCL units times clock in MHz,
// then a fixed default. The records are reused between calls on purpose, so each set_peak_flops()
// has to replace the earlier result instead of keeping it.
TEST(CoprocPeakFlops, OpenclFallbacksAndDefaults) {
    COPROC_NVIDIA nv;
    nv.opencl_prop.max_compute_units = 10;
    nv.opencl_prop.max_clock_frequency = 1500;
    nv.set_peak_flops();
    // No native clock or processor count is set, so the OpenCL numbers decide: 10 * 1500 * 16 *
    // 1e6 = 2.4e11.
    EXPECT_DOUBLE_EQ(nv.peak_flops, 10 * 1500 * 16 * 1e6);
    nv.opencl_prop.max_compute_units = 0;
    nv.set_peak_flops();
    EXPECT_DOUBLE_EQ(nv.peak_flops, 5e10);

    COPROC_ATI ati;
    ati.numberOfSIMD = 36;
    ati.wavefrontSize = 64;
    ati.engineClock = 1340;
    ati.set_peak_flops();
    EXPECT_DOUBLE_EQ(ati.peak_flops, 36.0 * 64 * 1340 * 5 * 1e6);
    // One zero factor makes the native product zero even though wavefrontSize and engineClock are
    // still set. The OpenCL estimate then gives 36 * 1340 * 80 * 1e6 = 3.8592e12.
    ati.numberOfSIMD = 0;
    ati.opencl_prop.max_compute_units = 36;
    ati.opencl_prop.max_clock_frequency = 1340;
    ati.set_peak_flops();
    EXPECT_DOUBLE_EQ(ati.peak_flops, 36.0 * 1340 * 80 * 1e6);
    // A negative clock would give a negative speed, so a product below zero must lead to the
    // default just as zero does.
    ati.opencl_prop.max_clock_frequency = -1;
    ati.set_peak_flops();
    EXPECT_DOUBLE_EQ(ati.peak_flops, 5e10);

    COPROC_INTEL ig;
    ig.opencl_prop.max_compute_units = 24;
    ig.opencl_prop.max_clock_frequency = 1200;
    ig.set_peak_flops();
    EXPECT_DOUBLE_EQ(ig.peak_flops, 24.0 * 1200 * 8 * 1e6);
    // The Intel default is 4.5e10, not the 5e10 used for the other two vendors.
    ig.opencl_prop.max_compute_units = 0;
    ig.set_peak_flops();
    EXPECT_DOUBLE_EQ(ig.peak_flops, 4.5e10);
}

TEST(CoprocTypedParse, NvidiaFallbacksAndFields) {
    // The text gives a zero peak_flops and no available_ram, so both are derived after reading:
    // the speed is 1000000 * 1000 * 2 * 384 = 7.68e11, and the memory is copied from
    // totalGlobalMem. The unknown element is passed over, and the empty have_cuda element counts
    // as true.
    TextParser p(
        "<peak_flops>0</peak_flops><clockRate>1000000</clockRate>"
        "<multiProcessorCount>2</multiProcessorCount><major>3</major>"
        "<totalGlobalMem>4294967296</totalGlobalMem><maxThreadsDim>1024 512</maxThreadsDim>"
        "<unknown>7</unknown><have_cuda/></coproc_cuda>");
    COPROC_NVIDIA nv;
    ASSERT_EQ(nv.parse(p.xp), 0);
    EXPECT_DOUBLE_EQ(nv.peak_flops, 7.68e11);
    EXPECT_DOUBLE_EQ(nv.available_ram, 4294967296.0);
    EXPECT_EQ(nv.maxThreadsDim[0], 1024);
    EXPECT_EQ(nv.maxThreadsDim[1], 512);
    // Only two of the three numbers were given. The missing one stays 0 and does not make the
    // parse fail.
    EXPECT_EQ(nv.maxThreadsDim[2], 0);
    EXPECT_TRUE(nv.have_cuda);
    // The typed record supplies its own type, as the text has no type element.
    EXPECT_STREQ(nv.type, "NVIDIA");
}

TEST(CoprocTypedParse, NvidiaKeepsAtMostTheTableOfPciLocations) {
    std::string text;
    for (int i = 0; i < MAX_COPROC_INSTANCES + 3; i++) {
        // Bus ids start at 1, so the last slot must hold MAX_COPROC_INSTANCES. If surplus entries
        // overwrote that slot, it would hold a larger id.
        text += "<pci_info><bus_id>" + std::to_string(i + 1) + "</bus_id></pci_info>\n";
    }
    text += "<count>1</count></coproc_cuda>";
    TextParser p(text.c_str());
    COPROC_NVIDIA nv;
    ASSERT_EQ(nv.parse(p.xp), 0);
    EXPECT_EQ(nv.pci_infos[MAX_COPROC_INSTANCES - 1].bus_id, MAX_COPROC_INSTANCES);
    EXPECT_EQ(nv.count, 1);  // the elements after the surplus are still read
}

// The ATI fallback takes memory from localRAM, counted in units of 1048576 bytes, and the Intel
// one takes it from the nested OpenCL record's global_mem_size.
TEST(CoprocTypedParse, AtiAndIntelFallbacks) {
    TextParser a(
        "<localRAM>2048</localRAM><doublePrecision>2</doublePrecision>"
        "<CALVersion>1.4.1848</CALVersion><atirt_detected/>"
        "<numberOfSIMD>10</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
        "<engineClock>850</engineClock></coproc_ati>");
    COPROC_ATI ati;
    ASSERT_EQ(ati.parse(a.xp), 0);
    EXPECT_DOUBLE_EQ(ati.available_ram, 2048.0 * 1048576);
    // The element holds 2, so any nonzero number counts as true here, not just 1.
    EXPECT_TRUE(ati.doublePrecision);
    // The parts of major.minor.revision are weighted 10000000, 10000 and 1, so 1.4.1848 becomes
    // 10041848.
    EXPECT_EQ(ati.version_num, 1 * 10000000 + 4 * 10000 + 1848);
    EXPECT_TRUE(ati.atirt_detected);
    EXPECT_FALSE(ati.amdrt_detected);
    EXPECT_DOUBLE_EQ(ati.peak_flops, 10.0 * 64 * 850 * 5 * 1e6);

    // A version whose number does not fit an int leaves the number 0.
    TextParser big("<CALVersion>900.1.1</CALVersion></coproc_ati>");
    // 900 * 10000000 is 9000000000, above the int limit of 2147483647. The record is reused, so
    // the 0 also shows that 10041848 from the first parse does not linger.
    ASSERT_EQ(ati.parse(big.xp), 0);
    EXPECT_STREQ(ati.CALVersion, "900.1.1");
    EXPECT_EQ(ati.version_num, 0);

    TextParser i(
        "<coproc_opencl><global_mem_size>3221225472</global_mem_size>"
        "</coproc_opencl><name>UHD</name></coproc_intel_gpu>");
    COPROC_INTEL ig;
    ASSERT_EQ(ig.parse(i.xp), 0);
    EXPECT_DOUBLE_EQ(ig.available_ram, 3221225472.0);
    // The OpenCL part names no units or clock, which leaves only the default speed.
    EXPECT_DOUBLE_EQ(ig.peak_flops, 4.5e10);
    // The name comes after the nested record, so the nested parse must have stopped at its own end
    // tag and handed the rest back.
    EXPECT_STREQ(ig.name, "UHD");
}

TEST(CoprocTypedParse, CutOffOpenclIsAnError) {
    TextParser p("<count>1</count><coproc_opencl><name>x</name>");
    COPROC_ATI ati;
    EXPECT_EQ(ati.parse(p.xp), ERR_XML_PARSE);
}

TEST(CoprocGenericParse, DeviceNumbersAndMissingType) {
    TextParser p(
        "<type>apple_gpu</type><count>3</count><device_nums>5 7 9</device_nums>"
        "</coproc>");
    COPROC c;
    ASSERT_EQ(c.parse(p.xp), 0);
    EXPECT_EQ(c.device_nums[0], 5);
    EXPECT_EQ(c.device_nums[2], 9);
    // Slots start out holding their own index, and only the three numbers in the text replace
    // slots 0 to 2.
    EXPECT_EQ(c.device_nums[3], 3);  // untouched slots keep their index

    // A generic record must name its type. The record still held "apple_gpu" from the first parse,
    // so the error also shows that an old type does not satisfy the check.
    TextParser q("<count>3</count></coproc>");
    EXPECT_EQ(c.parse(q.xp), ERR_XML_PARSE);
}

// Slot 0 belongs to the CPU entry, so the generic entries fill slots 1 to MAX_RSC - 1 with gpu0 to
// gpu6. The entry without a type is dropped without using a slot, and later ones are dropped once
// the table is full. Neither makes the whole parse fail.
TEST(Coprocs, ParseDropsBadAndSurplusEntries) {
    std::string text = "<coproc><count>1</count></coproc>\n";
    for (int i = 0; i < MAX_RSC + 2; i++) {
        text += "<coproc><type>gpu" + std::to_string(i) + "</type></coproc>\n";
    }
    text += "</coprocs>";
    TextParser p(text.c_str());
    COPROCS cp;
    testing::internal::CaptureStderr();
    int rc = cp.parse(p.xp);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    // The exact match matters: only the bad entry is reported, and the surplus ones print nothing.
    EXPECT_EQ(err, "failed to parse <coproc>: -112\n");
    EXPECT_EQ(cp.count, MAX_RSC);
    EXPECT_STREQ(cp.coprocs[0].type, "CPU");
    EXPECT_STREQ(cp.coprocs[MAX_RSC - 1].type, "gpu6");

    TextParser cut("<coproc_cuda><count>1</count>");
    EXPECT_EQ(cp.parse(cut.xp), ERR_XML_PARSE);
    // Parsing again starts from a table with just the CPU entry, so the entries of the first text
    // are gone.
    EXPECT_EQ(cp.count, 1);
    EXPECT_EQ(cp.nvidia.count, 0);  // a failed typed record is cleared
}

TEST(Coprocs, AddRefusesOverflowAndDuplicates) {
    COPROCS cp;
    COPROC ati;
    set_text(ati.type, "ATI");
    EXPECT_EQ(cp.add(ati), 0);
    EXPECT_EQ(cp.add(ati), ERR_DUP_NAME);
    // The loop starts at the current count, which already includes the CPU and ATI, and each
    // successful add() moves the count along with i.
    for (int i = cp.count; i < MAX_RSC; i++) {
        COPROC c;
        set_text(c.type, ("gpu" + std::to_string(i)).c_str());
        EXPECT_EQ(cp.add(c), 0);
    }
    COPROC ninth;
    // A type not used before, so that the full table is the only reason left to refuse it.
    set_text(ninth.type, "ninth");
    EXPECT_EQ(cp.add(ninth), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(cp.count, MAX_RSC);

    cp.clear();
    EXPECT_EQ(cp.count, 1);
    EXPECT_STREQ(cp.coprocs[0].type, "CPU");
}

// The second argument of write_xml() picks the form. With true, the request values and the peak
// speed take the place of the PCI locations.
TEST(CoprocWrite, RequestLinesReplacePciLocations) {
    COPROC_NVIDIA nv;
    nv.count = 1;
    nv.req_secs = 10;
    nv.pci_infos[0].bus_id = 5;
    std::string plain = write_to_string([&](MIOFILE& f) { nv.write_xml(f, false); });
    std::string req = write_to_string([&](MIOFILE& f) { nv.write_xml(f, true); });
    EXPECT_NE(plain.find("<pci_info>\n   <bus_id>5</bus_id>\n"), std::string::npos);
    EXPECT_EQ(plain.find("<req_secs>"), std::string::npos);
    EXPECT_EQ(req.find("<pci_info>"), std::string::npos);
    EXPECT_NE(req.find("   <have_opencl>0</have_opencl>\n   <req_secs>10.000000</req_secs>\n"
                       "   <req_instances>0.000000</req_instances>\n"
                       "   <estimated_delay>0.000000</estimated_delay>\n"
                       "   <peak_flops>"),
              std::string::npos);
    EXPECT_EQ(plain.find("<coproc_opencl>"), std::string::npos);

    COPROC c;
    set_text(c.type, "apple_gpu");
    c.count = 2;
    c.have_opencl = true;
    std::string generic = write_to_string([&](MIOFILE& f) { c.write_xml(f, false); });
    // A result of 0, not merely a match, requires the record to begin with this text. Setting
    // have_opencl is enough to get the nested element, even with an OpenCL record left at its
    // defaults.
    EXPECT_EQ(generic.find("<coproc>\n   <type>apple_gpu</type>\n   <count>2</count>\n"
                           "   <coproc_opencl>\n"),
              0u);
    EXPECT_TRUE(ends_with(generic, "   </coproc_opencl>\n</coproc>\n")) << generic;
}

TEST(CoprocWrite, UsageFieldsOnlyOnRequest) {
    OPENCL_DEVICE_PROP prop;
    prop.device_num = 3;
    std::string without = write_to_string([&](MIOFILE& f) { prop.write_xml(f, "x", false); });
    std::string with = write_to_string([&](MIOFILE& f) { prop.write_xml(f, "x", true); });
    EXPECT_EQ(without.find("<device_num>"), std::string::npos);
    EXPECT_NE(with.find("      <device_num>3</device_num>\n"), std::string::npos);
    // The tag passed to write_xml() names the element, so the same writer can serve under
    // different element names.
    EXPECT_TRUE(ends_with(with, "   </x>\n")) << with;
}
