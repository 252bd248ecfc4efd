/* Names of TIFF tags and field types, as TIFF 6.0 gives them (Appendix A
 * and Section 2), for showing a directory to a person. */
#include "tiff.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace {

// Turns tag and field type numbers into printable names through two constant tables. Tag numbers
// are sparse, so they sit in sorted pairs that are binary searched; type numbers run without gaps,
// so they index their table directly. Both functions return string literals, which the caller must
// not free, and answer an unknown number with a fixed text instead of nullptr, so the result can
// be printed unchecked.
struct tag_name {
    uint16_t tag;
    const char *name;
};

/* Every tag TIFF 6.0 defines, by number. "Threshholding" is spelt as the
 * standard spells it. */
constexpr tag_name tag_names[] = {
    {254, "NewSubfileType"},
    {255, "SubfileType"},
    {256, "ImageWidth"},
    {257, "ImageLength"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {263, "Threshholding"},
    {264, "CellWidth"},
    {265, "CellLength"},
    {266, "FillOrder"},
    {269, "DocumentName"},
    {270, "ImageDescription"},
    {271, "Make"},
    {272, "Model"},
    {273, "StripOffsets"},
    {274, "Orientation"},
    {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"},
    {279, "StripByteCounts"},
    {280, "MinSampleValue"},
    {281, "MaxSampleValue"},
    {282, "XResolution"},
    {283, "YResolution"},
    {284, "PlanarConfiguration"},
    {285, "PageName"},
    {286, "XPosition"},
    {287, "YPosition"},
    {288, "FreeOffsets"},
    {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"},
    {291, "GrayResponseCurve"},
    {292, "T4Options"},
    {293, "T6Options"},
    {296, "ResolutionUnit"},
    {297, "PageNumber"},
    {301, "TransferFunction"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {316, "HostComputer"},
    {317, "Predictor"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {320, "ColorMap"},
    {321, "HalftoneHints"},
    {322, "TileWidth"},
    {323, "TileLength"},
    {324, "TileOffsets"},
    {325, "TileByteCounts"},
    {332, "InkSet"},
    {333, "InkNames"},
    {334, "NumberOfInks"},
    {336, "DotRange"},
    {337, "TargetPrinter"},
    {338, "ExtraSamples"},
    {339, "SampleFormat"},
    {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"},
    {342, "TransferRange"},
    {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"},
    {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransforms"},
    {519, "JPEGQTables"},
    {520, "JPEGDCTables"},
    {521, "JPEGACTables"},
    {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {33432, "Copyright"},
};
// Adding or dropping a row breaks the build until this count is changed with it.
static_assert(std::size(tag_names) == 74);
// Equal neighbours also count as sorted here; with a tag listed twice the lookup would return the
// first row.
static_assert(std::is_sorted(std::begin(tag_names), std::end(tag_names),
                             [](const tag_name &a, const tag_name &b) { return a.tag < b.tag; }),
              "looked up by binary search");

/* Indexed by the type's number. */
constexpr const char *type_names[] = {
    nullptr, "BYTE", "ASCII", "SHORT", "LONG", "RATIONAL", "SBYTE",
    "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE",
};

} // namespace

const char *tiff_tag_name(uint16_t tag)
{
    // Finds the first row whose tag is not below the wanted one, which need not be the tag itself:
    // 260 lands on the row of 262.
    const auto it = std::lower_bound(std::begin(tag_names), std::end(tag_names), tag,
                                     [](const tag_name &t, uint16_t v) { return t.tag < v; });
    // The end test must come first, since a tag above 33432 yields the end iterator, which must
    // not be dereferenced.
    return it != std::end(tag_names) && it->tag == tag ? it->name : "N/A";
}

const char *tiff_type_name(uint16_t type)
{
    // Slot 0 of the table is a nullptr filler that makes index and type number agree, so 3 gives
    // "SHORT". The range check keeps out 0 and anything from 13 up.
    return type >= TIFF_BYTE && type <= TIFF_DOUBLE ? type_names[type] : "Unknown";
}
