/*
 * Builds a .pptx package by composing its XML parts as strings and passing each one to a
 * ZipWriter. add_picture_slide writes a slide's picture, XML and relationships at once, and what
 * it leaves behind for later is the slide count. finish uses that count for the content types,
 * presentation.xml and its relationships, and adds the fixed master, layout, theme and property
 * parts. It must therefore run after the last slide. The parts find each other by entry names and
 * rId strings, which are spelled out separately in several functions and have to agree.
 */
#include "tools/ppt2pdf/pptx_writer.h"

#include <string>
#include <vector>

#include "core/zip_writer.h"

namespace bexlo::tools::ppt2pdf {
namespace {

// Goes first in each part, because an XML declaration is valid only at the very start of a
// document.
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// Starts with a space so that it can follow an element name directly, as in "<p:sld" +
// kNamespaces.
constexpr const char* kNamespaces =
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
// Ends in a slash, so a short name completes it: "image" gives ".../relationships/image".
constexpr const char* kRelationshipType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Ends in a dot, so "slide+xml" completes it to the content type of a slide.
constexpr const char* kPresentationType = "application/vnd.openxmlformats-officedocument.presentationml.";

// The empty shape tree every slide, layout and master starts with.
constexpr const char* kGroupHead =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
    "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";

// One link from a package part to another. The id is what the owning part's XML quotes in r:id or
// r:embed, so it must be unique within one list. The target is relative to the folder of the
// owning part, not to its _rels folder.
struct Relationship {
  std::string id;
  std::string type;  // after kRelationshipType, or a full address
  std::string target;
};

// Values are joined in without XML escaping, so callers must pass text free of quotes, ampersands
// and angle brackets. Those here pass literals and numbers.
std::string relationships(const std::vector<Relationship>& list) {
  std::string xml = kXmlHead;
  xml += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& r : list) {
    // A type that starts with "http" is used whole. The core properties need this, since their
    // type lies under the package namespace and not under kRelationshipType.
    xml += "<Relationship Id=\"" + r.id + "\" Type=\"" + (r.type.rfind("http", 0) == 0 ? "" : kRelationshipType) +
           r.type + "\" Target=\"" + r.target + "\"/>";
  }
  xml += "</Relationships>";
  return xml;
}

// Declares the type of each part in the package. The three defaults go by file extension; a
// presentation part ends in .xml like any other, so it needs an override to be told from plain
// XML. A part added in finish needs its own entry here. Part names begin with a slash, while the
// ZIP entry names do not.
std::string content_types(int slides) {
  std::string xml = kXmlHead;
  xml += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  xml += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  xml += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  xml += "<Default Extension=\"png\" ContentType=\"image/png\"/>";
  auto part = [&](const std::string& name, const std::string& type) {
    xml += "<Override PartName=\"" + name + "\" ContentType=\"" + type + "\"/>";
  };
  part("/ppt/presentation.xml", std::string(kPresentationType) + "presentation.main+xml");
  part("/ppt/slideMasters/slideMaster1.xml", std::string(kPresentationType) + "slideMaster+xml");
  part("/ppt/slideLayouts/slideLayout1.xml", std::string(kPresentationType) + "slideLayout+xml");
  part("/ppt/presProps.xml", std::string(kPresentationType) + "presProps+xml");
  part("/ppt/viewProps.xml", std::string(kPresentationType) + "viewProps+xml");
  part("/ppt/tableStyles.xml", std::string(kPresentationType) + "tableStyles+xml");
  part("/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
  part("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  part("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  // Numbers run from 1, as in add_picture_slide: two slides give slide1.xml and slide2.xml. With
  // no slides nothing is added.
  for (int i = 1; i <= slides; ++i) {
    part("/ppt/slides/slide" + std::to_string(i) + ".xml", std::string(kPresentationType) + "slide+xml");
  }
  xml += "</Types>";
  return xml;
}

// The smallest theme the format accepts: twelve scheme colours, two fonts and four style lists.
// The schema fixes the order of the colours, which is why dk1 and lt1 are written before the
// loop's ten.
std::string theme() {
  std::string colours;
  const std::pair<const char*, const char*> scheme[] = {
      {"dk2", "44546A"},     {"lt2", "E7E6E6"},     {"accent1", "4472C4"}, {"accent2", "ED7D31"},
      {"accent3", "A5A5A5"}, {"accent4", "FFC000"}, {"accent5", "5B9BD5"}, {"accent6", "70AD47"},
      {"hlink", "0563C1"},   {"folHlink", "954F72"}};
  for (const auto& [name, rgb] : scheme) {
    colours += std::string("<a:") + name + "><a:srgbClr val=\"" + rgb + "\"/></a:" + name + ">";
  }
  // phClr is a placeholder for the colour given by whatever refers to the style.
  const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  const std::string line = "<a:ln w=\"6350\">" + fill + "</a:ln>";
  const std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
  std::string xml = kXmlHead;
  xml += "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Office Theme\">";
  xml += "<a:themeElements><a:clrScheme name=\"Office\">";
  xml += "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>";
  xml += "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>";
  xml += colours + "</a:clrScheme>";
  xml += "<a:fontScheme name=\"Office\">";
  xml += "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>";
  xml += "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>";
  xml += "</a:fontScheme><a:fmtScheme name=\"Office\">";
  // The schema asks for at least three entries in each of the four style lists, so the same plain
  // one is repeated three times.
  xml += "<a:fillStyleLst>" + fill + fill + fill + "</a:fillStyleLst>";
  xml += "<a:lnStyleLst>" + line + line + line + "</a:lnStyleLst>";
  xml += "<a:effectStyleLst>" + effect + effect + effect + "</a:effectStyleLst>";
  xml += "<a:bgFillStyleLst>" + fill + fill + fill + "</a:bgFillStyleLst>";
  xml += "</a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>";
  return xml;
}

// The one slide master. Its background reference 1001 means the first entry of the theme's
// background fills, drawn in bg1, which the colour map below turns into the theme's lt1.
std::string master() {
  std::string xml = kXmlHead;
  xml += std::string("<p:sldMaster") + kNamespaces + ">";
  xml += "<p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg><p:spTree>";
  xml += kGroupHead;
  xml += "</p:spTree></p:cSld>";
  xml +=
      "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\""
      " accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\""
      " folHlink=\"folHlink\"/>";
  // rId1 is the layout in the master's relationships, written by finish. Layout and master ids
  // share one number range, so this one must differ from the 2147483648 that presentation() gives
  // the master.
  xml += "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>";
  xml += "<p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>";
  return xml;
}

// A layout without placeholders, so slides built on it show no empty text boxes. Its colours come
// from the master's map.
std::string blank_layout() {
  std::string xml = kXmlHead;
  xml += std::string("<p:sldLayout") + kNamespaces + " type=\"blank\" preserve=\"1\">";
  xml += "<p:cSld name=\"Blank\"><p:spTree>";
  xml += kGroupHead;
  xml += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
  return xml;
}

// The slide paints its own white background and holds a single picture. The picture has shape id 2
// because the group in kGroupHead already takes 1, and ids must not repeat within a slide. The box
// is written as given, without a check against the slide size.
std::string picture_slide(int number, const PictureBox& box) {
  std::string xml = kXmlHead;
  xml += std::string("<p:sld") + kNamespaces + "><p:cSld>";
  xml += "<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>";
  xml += "<p:spTree>";
  xml += kGroupHead;
  xml += "<p:pic><p:nvPicPr><p:cNvPr id=\"2\" name=\"Page " + std::to_string(number) + "\"/>";
  xml += "<p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>";
  // rId2 has to be the image in the relationships that add_picture_slide writes. The stretch fills
  // the whole box, so a box whose proportions differ from the picture's distorts it.
  xml += "<p:blipFill><a:blip r:embed=\"rId2\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>";
  xml += "<p:spPr><a:xfrm><a:off x=\"" + std::to_string(box.left) + "\" y=\"" + std::to_string(box.top) + "\"/>";
  xml += "<a:ext cx=\"" + std::to_string(box.width) + "\" cy=\"" + std::to_string(box.height) + "\"/></a:xfrm>";
  xml += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
  xml += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  return xml;
}

// Relationship ids of presentation.xml: the fixed parts first, then slides.
constexpr int kFirstSlideRelationship = 6;

// Lists the slides in showing order and sets their common size in English Metric Units. Width and
// height are not limited here; the caller has to pass values the format allows.
std::string presentation(int slides, std::int64_t width, std::int64_t height) {
  std::string xml = kXmlHead;
  xml += std::string("<p:presentation") + kNamespaces + " saveSubsetFonts=\"1\">";
  xml += "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>";
  // The list is left out altogether when there are no slides.
  if (slides > 0) {
    xml += "<p:sldIdLst>";
    for (int i = 0; i < slides; ++i) {
      // Slide ids start at 256, the lowest the format permits. Three slides get ids 256 to 258
      // with rId6 to rId8, which finish must pair with slide1.xml to slide3.xml.
      xml += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" +
             std::to_string(kFirstSlideRelationship + i) + "\"/>";
    }
    xml += "</p:sldIdLst>";
  }
  xml += "<p:sldSz cx=\"" + std::to_string(width) + "\" cy=\"" + std::to_string(height) + "\"/>";
  // The notes page size is a required element and must follow the slide size; 6858000 by 9144000
  // units is 7.5 by 10 inches.
  xml += "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>";
  return xml;
}

}  // namespace

// Keeps the ZIP writer out of the header. The output is opened when this is constructed, so a
// failure there leaves the PptxWriter constructor as an exception.
struct PptxWriter::Impl {
  explicit Impl(const std::filesystem::path& path) : zip(path) {}
  ZipWriter zip;
};

PptxWriter::PptxWriter(const std::filesystem::path& path, std::int64_t slide_width, std::int64_t slide_height)
    : impl_(std::make_unique<Impl>(path)), width_(slide_width), height_(slide_height) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
PptxWriter::~PptxWriter() = default;

// Writes three entries that share one number, starting at 1. Neither the PNG data nor the box is
// kept by this class afterwards.
void PptxWriter::add_picture_slide(std::string_view png, const PictureBox& box) {
  const int number = slides_ + 1;
  const std::string n = std::to_string(number);
  // PNG data is compressed already.
  impl_->zip.add_bytes("ppt/media/image" + n + ".png", png, ZipWriter::Method::Stored);
  impl_->zip.add_bytes("ppt/slides/slide" + n + ".xml", picture_slide(number, box), ZipWriter::Method::Deflate);
  // Targets are resolved from ppt/slides, so for slide 3 "../media/image3.png" means
  // ppt/media/image3.png. The layout link is not quoted in the slide's XML, but it is how a slide
  // names its layout.
  impl_->zip.add_bytes("ppt/slides/_rels/slide" + n + ".xml.rels",
                       relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                                      {"rId2", "image", "../media/image" + n + ".png"}}),
                       ZipWriter::Method::Deflate);
  // Raised only after all three entries went in, so an exception above leaves the count at the
  // slides written in full.
  slides_ = number;
}

// Writes what the slides depend on and what depends on their number.
void PptxWriter::finish() {
  auto& zip = impl_->zip;
  const auto deflate = ZipWriter::Method::Deflate;
  zip.add_bytes("[Content_Types].xml", content_types(slides_), deflate);
  // The entry point for a reader: it finds the presentation and the two property parts from here,
  // with targets relative to the package root.
  zip.add_bytes(
      "_rels/.rels",
      relationships({{"rId1", "officeDocument", "ppt/presentation.xml"},
                     {"rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                      "docProps/core.xml"},
                     {"rId3", "extended-properties", "docProps/app.xml"}}),
      deflate);
  // rId1 is quoted by presentation(). Slides follow straight after these five, so adding or
  // removing one means changing kFirstSlideRelationship as well, or ids would clash or leave a
  // gap.
  std::vector<Relationship> presentation_rels = {{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                                                 {"rId2", "presProps", "presProps.xml"},
                                                 {"rId3", "viewProps", "viewProps.xml"},
                                                 {"rId4", "theme", "theme/theme1.xml"},
                                                 {"rId5", "tableStyles", "tableStyles.xml"}};
  // The index counts from 0 for ids and from 1 for file names: i = 0 links rId6 to
  // slides/slide1.xml, the same pairing presentation() relies on.
  for (int i = 0; i < slides_; ++i) {
    presentation_rels.push_back({"rId" + std::to_string(kFirstSlideRelationship + i), "slide",
                                 "slides/slide" + std::to_string(i + 1) + ".xml"});
  }
  zip.add_bytes("ppt/presentation.xml", presentation(slides_, width_, height_), deflate);
  zip.add_bytes("ppt/_rels/presentation.xml.rels", relationships(presentation_rels), deflate);
  zip.add_bytes("ppt/slideMasters/slideMaster1.xml", master(), deflate);
  zip.add_bytes("ppt/slideMasters/_rels/slideMaster1.xml.rels",
                relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                               {"rId2", "theme", "../theme/theme1.xml"}}),
                deflate);
  zip.add_bytes("ppt/slideLayouts/slideLayout1.xml", blank_layout(), deflate);
  zip.add_bytes("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                relationships({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}}), deflate);
  zip.add_bytes("ppt/theme/theme1.xml", theme(), deflate);
  // This part and the next hold just an empty root element; they exist because the relationships
  // and content types name them.
  zip.add_bytes("ppt/presProps.xml", std::string(kXmlHead) + "<p:presentationPr" + kNamespaces + "/>", deflate);
  zip.add_bytes("ppt/viewProps.xml", std::string(kXmlHead) + "<p:viewPr" + kNamespaces + "/>", deflate);
  zip.add_bytes("ppt/tableStyles.xml",
                std::string(kXmlHead) +
                    "<a:tblStyleLst xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
                    " def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>",
                deflate);
  zip.add_bytes("docProps/core.xml",
                std::string(kXmlHead) +
                    "<cp:coreProperties"
                    " xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\""
                    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Bexlo</dc:creator></cp:coreProperties>",
                deflate);
  zip.add_bytes("docProps/app.xml",
                std::string(kXmlHead) +
                    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                    "<Application>Bexlo</Application><Slides>" +
                    std::to_string(slides_) + "</Slides></Properties>",
                deflate);
  // Comes last, since every part has to be in the archive before it is closed.
  zip.finish();
}

}  // namespace bexlo::tools::ppt2pdf
