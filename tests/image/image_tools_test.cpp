// The image editing and WebP tasks on generated inputs: names, records and
// messages, the JPEG rule per task, crop geometry, and what is left in
// outputs/ after a failure.
#include <gtest/gtest.h>

#include "image/image.h"
#include "image/image_fixtures.h"
#include "testkit/pdf_fixtures.h"
#include "tools/doc_fixtures.h"
#include "tools/image_edit/image_edit.h"
#include "tools/webp/webp.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using image::Image;
using testkit::gradient;
using testkit::pixel;
using testkit::PngColour;
using testkit::solid;

// A different band count ends only this helper, since ASSERT_EQ returns from the function it
// stands in; the calling test goes on. It also stops the loop from reading past the shorter
// vector. The tolerance is absolute and applies to each band separately.
void expect_near_pixel(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                       const std::string& where) {
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << where << " band " << i;
  }
}

// Turns a thrown std::exception into its text, so that a table of cases can compare messages. A
// run that succeeds gives "(no failure)", which matches none of the expected messages and so fails
// the case. Anything thrown that is not a std::exception passes through to the test.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Gives each test its input and output folders through the base class, plus helpers that turn a
// bare file name into a path in one of them. The tasks under test take the same bare names, so one
// string serves for writing the input, running the task and finding the result.
class ImageTools : public testkit::ToolFolders {
 protected:
  ImageTools() : ToolFolders("bexlo-image-tools") {}

  tools::image_edit::Folders folders() const { return {inputs, outputs}; }
  fs::path input(const std::string& name) const { return inputs / name; }
  fs::path output(const std::string& name) const { return outputs / name; }
  // The extension in the name picks the file format, so "grey.jpg" and "rgba.webp" need no further
  // argument.
  void save(const Image& picture, const std::string& name) const { image::save_by_extension(picture, input(name)); }
  void save_webp(const Image& picture, const std::string& name) const {
    // Lossless, so that a colour difference found later comes from the conversion under test and
    // not from writing the input.
    picture.vips().webpsave(input(name).c_str(), vips::VImage::option()->set("lossless", true));
  }
  void write(const std::string& name, const std::string& bytes) const { testkit::write_file(input(name), bytes); }

  // A 60 x 40 photograph stored on its side: its EXIF orientation 6 says
  // "turn clockwise", so it shows 40 x 60 with the red corner top right.
  void save_sideways_photo(const std::string& name) const {
    // The red square goes to the stored top-left corner. A clockwise turn of the 60 x 40 picture
    // moves it to columns 30 to 39 and rows 0 to 9 of the upright 40 x 60 one.
    Image marked = image::compose_over(solid(60, 40, {0, 0, 255}), solid(10, 10, {255, 0, 0}), 0, 0);
    // Metadata is set on a copy because libvips images can be shared, and a tag should not appear
    // on another user's image.
    vips::VImage tagged = image::to_rgb(marked).vips().copy();
    tagged.set(VIPS_META_ORIENTATION, 6);
    // Quality 100 keeps the JPEG loss small, so the flat red and blue stay recognisable after a
    // second compression by the task.
    tagged.jpegsave(input(name).c_str(), vips::VImage::option()->set("Q", 100));
  }
};

TEST_F(ImageTools, ImageToPdfMakesOnePageAtHundredDpi) {
  save(image::with_icc_profile(gradient(1000, 500), testkit::srgb_profile()), "wide.png");
  const Json record = tools::image_edit::image_to_pdf("wide.png", folders());
  // The whole record is compared, so an extra or a missing field fails as well as a wrong value.
  EXPECT_EQ(record, (Json{{"output_file", "wide.pdf"},
                          {"download_url", "/outputs/wide.pdf"},
                          {"status", "Converted to PDF successfully"}}));
  const auto pages = testkit::pdf_page_sizes(output("wide.pdf"));
  ASSERT_EQ(pages.size(), 1u);
  // At 100 dpi, 1000 pixels are 10 inches, and at 72 points an inch that is 720 points; 500 pixels
  // give 360.
  EXPECT_NEAR(pages[0].width, 720, 0.01);
  EXPECT_NEAR(pages[0].height, 360, 0.01);
  // The embedded picture must still have its 1000 x 500 pixels: the page size comes from scaling
  // on the page, not from resampling.
  EXPECT_EQ(testkit::pdf_picture_sizes(output("wide.pdf")), (std::vector<std::pair<int, int>>{{1000, 500}}));
  EXPECT_TRUE(testkit::mutool_errors(output("wide.pdf")).empty());
  // The image's colour profile describes the picture in the PDF.
  const std::string listing = testkit::command_output({"mutool", "info", "-I", output("wide.pdf").string()});
  EXPECT_NE(listing.find("ICC"), std::string::npos) << listing;

  // Rendered back at 100 dpi, the page shows the image's own pixels.
  testkit::command_output(
      {"mutool", "draw", "-q", "-r", "100", "-o", (dir / "page.png").string(), output("wide.pdf").string(), "1"});
  // Rendering at the resolution the page was made with gives one rendered pixel for each image
  // pixel, so the same coordinates can be compared directly.
  Image page = image::load(dir / "page.png");
  EXPECT_EQ(page.width(), 1000);
  // The gradient's red follows the column and wraps at 256, so column 300 holds 44; green is the
  // row, 200, and blue is constant.
  expect_near_pixel(pixel(page, 300, 200), {300 % 256, 200, 128}, 2, "gradient");
}

// Runs inputs with alpha, one band, a palette, several frames and an EXIF turn through the PDF
// task, checking the size of the embedded picture and the colour a viewer would see at the page's
// centre.
TEST_F(ImageTools, ImageToPdfKeepsTheColourUnderTransparencyAndTheFirstFrameOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int width, height;
    std::vector<double> shown;  // at the page's centre, rendered in RGB
  };
  // The first and third inputs are fully transparent yet expect their stored colour, so alpha has
  // to be dropped, not blended with the page: blending (200, 30, 30) at alpha 0 onto white would
  // show white. The sideways photo expects its upright size, 40 x 60.
  const std::vector<Case> cases = {
      {"clear.png",
       [](const fs::path& p) {
         image::save_png(solid(40, 20, {200, 30, 30, 0}), p);
       },
       40,
       20,
       {200, 30, 30}},
      {"grey.png", [](const fs::path& p) { image::save_png(solid(20, 20, {90}), p); }, 20, 20, {90, 90, 90}},
      {"palette.png",
       [](const fs::path& p) {
         testkit::write_file(p, testkit::png_bytes(2, 2, PngColour::palette, {0, 0, 0, 0}, {10, 200, 10}, {0}));
       },
       2,
       2,
       {10, 200, 10}},
      {"frames.gif",
       [](const fs::path& p) {
         // Two 30 x 20 frames stacked: green, then red.
         vips::VImage frames =
             solid(30, 20, {0, 255, 0}).vips().join(solid(30, 20, {255, 0, 0}).vips(), VIPS_DIRECTION_VERTICAL);
         // A fresh copy takes the metadata that follows, leaving the joined image as it was.
         frames = frames.copy();
         // Tells the GIF writer that the 30 x 40 strip is two frames of 20 rows each. Without it
         // the file would hold a single 30 x 40 picture, and the first-frame rule would go
         // untested.
         frames.set("page-height", 20);
         frames.gifsave(p.c_str());
       },
       30,
       20,
       {0, 255, 0}},
      {"side.jpg", nullptr, 40, 60, {0, 0, 255}},
  };
  for (const auto& c : cases) {
    // An empty std::function tests as false. The sideways photo leaves its maker empty because it
    // is written by a fixture method, while the makers in the table capture nothing.
    if (c.make) {
      c.make(input(c.name));
    } else {
      save_sideways_photo(c.name);
    }
    const Json record = tools::image_edit::image_to_pdf(c.name, folders());
    const fs::path pdf = output(record.at("output_file").get<std::string>());
    EXPECT_EQ(testkit::pdf_picture_sizes(pdf), (std::vector<std::pair<int, int>>{{c.width, c.height}})) << c.name;
    // The "-c rgb" option makes even the grey page come out with three bands, as the expected
    // colours have; otherwise the band count check in expect_near_pixel would fail first. The same
    // page.png is overwritten for each case.
    testkit::command_output(
        {"mutool", "draw", "-q", "-r", "100", "-c", "rgb", "-o", (dir / "page.png").string(), pdf.string(), "1"});
    Image page = image::load(dir / "page.png");
    expect_near_pixel(pixel(page, page.width() / 2, page.height() / 2), c.shown, 3, c.name);
  }
}

// Covers the ways a PNG can carry transparency, and two opaque inputs that must keep their colour.
// The clear pixels are stored as black or dark red, so dropping alpha without laying the picture
// onto white would show up at once.
TEST_F(ImageTools, ConvertToJpegLaysTransparencyOntoWhite) {
  struct Case {
    const char* name;
    std::string png;
    std::vector<double> expected;
  };
  // The data lengths follow from 4 x 4 pixels: 64 bytes for four channels, 32 for grey with alpha,
  // 16 for one index or grey value per pixel. In the palette cases every index is 0, so the single
  // colour fills the picture, and the trailing {0} makes that entry clear.
  const std::vector<Case> cases = {
      {"clear-rgba.png", testkit::png_bytes(4, 4, PngColour::rgba, std::vector<std::uint8_t>(64, 0)), {255, 255, 255}},
      {"clear-grey.png",
       testkit::png_bytes(4, 4, PngColour::grey_alpha, std::vector<std::uint8_t>(32, 0)),
       {255, 255, 255}},
      {"clear-palette.png",
       testkit::png_bytes(4, 4, PngColour::palette, std::vector<std::uint8_t>(16, 0), {200, 0, 0}, {0}),
       {255, 255, 255}},
      {"opaque-palette.png",
       testkit::png_bytes(4, 4, PngColour::palette, std::vector<std::uint8_t>(16, 0), {200, 0, 0}),
       {200, 0, 0}},
      {"grey.png", testkit::png_bytes(4, 4, PngColour::grey, std::vector<std::uint8_t>(16, 77)), {77, 77, 77}},
  };
  for (const auto& c : cases) {
    write(c.name, c.png);
    const Json record = tools::image_edit::convert_format(c.name, "to_jpg", folders());
    // The input's extension is replaced, not kept: "grey.png" becomes "grey_converted.jpg".
    const std::string expected_name = fs::path(c.name).stem().string() + "_converted.jpg";
    EXPECT_EQ(record, (Json{{"output_file", expected_name}, {"status", "Format converted successfully"}}));
    Image written = image::load(output(expected_name));
    // RGB is expected for the grey input too, so its value 77 comes back as three equal bands.
    EXPECT_EQ(written.mode(), image::Mode::rgb) << c.name;
    expect_near_pixel(pixel(written, 2, 2), c.expected, 2, c.name);
    const auto facts = testkit::jpeg_facts(testkit::read_bytes(output(expected_name)));
    // Each byte holds a component's horizontal and vertical sampling factors. 0x11 for all three
    // means colour is stored at full resolution; a file with halved colour would have 0x22 for the
    // first component.
    EXPECT_EQ(facts.sampling, (std::vector<int>{0x11, 0x11, 0x11})) << c.name;
  }
}

// One input for each of grey, RGB and RGBA, from three file formats. Only the mode is compared, so
// the loss in the JPEG inputs does not matter here.
TEST_F(ImageTools, ConvertToPngKeepsTheColourMode) {
  struct Case {
    const char* name;
    Image picture;
    image::Mode mode;
  };
  const std::vector<Case> cases = {{"grey.jpg", solid(8, 8, {40}), image::Mode::grey},
                                   {"rgb.jpg", solid(8, 8, {40, 50, 60}), image::Mode::rgb},
                                   {"rgba.webp", solid(8, 8, {40, 50, 60, 70}), image::Mode::rgba}};
  for (const auto& c : cases) {
    save(c.picture, c.name);
    const Json record = tools::image_edit::convert_format(c.name, "to_png", folders());
    const std::string expected_name = fs::path(c.name).stem().string() + "_converted.png";
    EXPECT_EQ(record, (Json{{"output_file", expected_name}, {"status", "Format converted successfully"}}));
    EXPECT_EQ(image::load(output(expected_name)).mode(), c.mode) << c.name;
  }
}

// A palette PNG stays a palette PNG at its own bit depth, every pixel (and
// its transparency) as it was.
TEST_F(ImageTools, ConvertToPngKeepsAPaletteImageAPaletteImage) {
  struct Case {
    const char* name;
    std::string png;
    int bit_depth;
  };
  // Sixteen indices for a 4 x 4 picture, using all four palette entries, so that swapped or merged
  // entries would change some pixel.
  const std::vector<std::uint8_t> indices = {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2, 0, 3, 0, 3};
  const std::vector<std::uint8_t> colours = {250, 10, 10, 10, 250, 10, 10, 10, 250, 120, 130, 140};
  // In the second case the alpha list is shorter than the palette: entry 0 is clear, entry 1 half
  // transparent, and entries 2 and 3 are opaque, because PNG treats entries without an alpha value
  // as opaque.
  const std::vector<Case> cases = {
      {"opaque-palette.png", testkit::png_bytes(4, 4, PngColour::palette, indices, colours), 8},
      {"palette-with-alpha.png", testkit::png_bytes(4, 4, PngColour::palette, indices, colours, {0, 128}), 8},
  };
  for (const auto& c : cases) {
    write(c.name, c.png);
    const std::string expected_name = fs::path(c.name).stem().string() + "_converted.png";
    const Json record = tools::image_edit::convert_format(c.name, "to_png", folders());
    EXPECT_EQ(record, (Json{{"output_file", expected_name}, {"status", "Format converted successfully"}}));
    const std::string written = testkit::read_file(output(expected_name));
    // Guards the two fixed offsets read next. A PNG starts with an 8-byte signature, then the
    // header chunk's length and type (8 bytes), width and height (8 bytes), which puts the bit
    // depth at byte 24 and the colour type at byte 25.
    ASSERT_GT(written.size(), 26u);
    EXPECT_EQ(static_cast<int>(written[25]), 3) << c.name << ": the colour type of a palette image";
    EXPECT_EQ(static_cast<int>(written[24]), c.bit_depth) << c.name;
    // Both files are decoded, and the comparison runs on the colours they show. The writer may
    // therefore reorder the palette, as long as every pixel looks the same.
    const Image before = image::load(input(c.name));
    const Image after = image::load(output(expected_name));
    EXPECT_EQ(after.mode(), before.mode()) << c.name;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const auto want = pixel(before, x, y);
        // a fully transparent pixel shows no colour, whatever is stored under it
        if (want.size() == 4 && want[3] == 0) {
          EXPECT_EQ(pixel(after, x, y)[3], 0) << c.name;
          continue;
        }
        // Tolerance 0: PNG is lossless, and the picture should not be reduced to a palette afresh.
        expect_near_pixel(pixel(after, x, y), want, 0, c.name);
      }
  }
}

// Sends one CMYK JPEG through PNG, JPEG and PDF output and checks that each result, once loaded,
// is an RGB picture that still looks red.
TEST_F(ImageTools, CmykPhotographsComeOutInTheirColours) {
  // A print-ready photograph: CMYK through libvips' built-in CMYK profile.
  vips::VImage cmyk =
      solid(30, 20, {200, 40, 40})
          .vips()
          .icc_export(vips::VImage::option()->set("output_profile", "cmyk")->set("input_profile", "srgb"));
  // Checks the test's own premise: if the export had not produced CMYK, the rest would pass
  // without testing anything.
  ASSERT_EQ(cmyk.interpretation(), VIPS_INTERPRETATION_CMYK);
  cmyk.jpegsave(input("print.jpg").c_str(), vips::VImage::option()->set("Q", 100));
  // The same premise on the reading side: the file must still load as CMYK for the conversions
  // below to have work to do.
  ASSERT_EQ(image::load(input("print.jpg")).mode(), image::Mode::cmyk);

  tools::image_edit::convert_format("print.jpg", "to_png", folders());
  tools::image_edit::convert_format("print.jpg", "to_jpg", folders());
  tools::image_edit::image_to_pdf("print.jpg", folders());
  testkit::command_output({"mutool", "draw", "-q", "-r", "100", "-c", "rgb", "-o", (dir / "page.png").string(),
                           output("print.pdf").string(), "1"});
  for (const fs::path& file : {output("print_converted.png"), output("print_converted.jpg"), dir / "page.png"}) {
    Image shown = image::load(file);
    EXPECT_EQ(shown.mode(), image::Mode::rgb) << file;
    const auto colour = pixel(shown, 15, 10);
    // The bounds are wide because going to CMYK and back shifts (200, 40, 40) somewhat. They still
    // demand a clear red, which inverted or misread inks would not give.
    EXPECT_GT(colour[0], 150) << file;
    EXPECT_LT(colour[1], 90) << file;
    EXPECT_LT(colour[2], 90) << file;
  }
}

TEST_F(ImageTools, CropPastTheRightEdgeGivesABlackBand) {
  save(gradient(100, 50), "photo.png");
  // The box spans columns 20 to 109 of a 100-pixel-wide image, so 80 columns are picture and the
  // last 10 lie outside. Box and target are both 90 x 50, so nothing is scaled.
  const Json record = tools::image_edit::crop_and_resize("photo.png", {20, 0, 90, 50}, 90, 50, folders());
  EXPECT_EQ(record, (Json{{"output_file", "photo_resized.jpg"}, {"status", "Cropped and resized successfully"}}));
  Image out = image::load(output("photo_resized.jpg"));
  ASSERT_EQ(out.width(), 90);
  ASSERT_EQ(out.height(), 50);
  // Output column 40 is source column 60, because the box starts at 20.
  expect_near_pixel(pixel(out, 40, 25), {60, 25, 128}, 3, "image part");
  // The band begins at column 80. The check starts at 82 to leave room for JPEG smearing the edge
  // between picture and black.
  for (int x = 82; x < 90; ++x) expect_near_pixel(pixel(out, x, 25), {0, 0, 0}, 3, "band at " + std::to_string(x));
}

TEST_F(ImageTools, CropUsesUprightCoordinatesAndCutsCornersTowardZero) {
  save_sideways_photo("side.jpg");
  // Upright the photo is 40 x 60 with red in its top-right 10 x 10 corner.
  tools::image_edit::crop_and_resize("side.jpg", {30.9, 0.2, 9.5, 9.9}, 10, 10, folders());
  Image corner = image::load(output("side_resized.jpg"));
  // The tolerance is generous since the corner has been through JPEG twice, and the 10-pixel
  // square does not line up with JPEG's 8-pixel blocks.
  expect_near_pixel(pixel(corner, 5, 5), {255, 0, 0}, 40, "red corner");
  // (30.9, 0.2) to (40.4, 10.1) is cut to (30, 0) to (40, 10): 10 x 10, nothing outside.
  expect_near_pixel(pixel(corner, 9, 9), {255, 0, 0}, 40, "no band");

  // Rows 50 to 59 exist only in the upright 60-row photo; the stored picture has 40 rows. Had the
  // box been applied before turning, it would have fallen outside and come out black. This run
  // replaces the output of the first one.
  tools::image_edit::crop_and_resize("side.jpg", {0, 50, 40, 10}, 4, 1, folders());
  EXPECT_GT(pixel(image::load(output("side_resized.jpg")), 2, 0)[2], 200) << "bottom of the upright photo is blue";
}

TEST_F(ImageTools, CropAndResizeKeepIccProfileAndResolution) {
  const std::string profile = testkit::srgb_profile();
  // 240 dpi serves as a value to be carried over from input to output; it must survive although
  // the crop is stretched to four times its width.
  save(image::with_resolution(image::with_icc_profile(gradient(300, 200), profile), {240, 240}), "tagged.png");
  // Clear pixels over black: if alpha were merely dropped, the result would be black and not the
  // white expected below.
  save(image::with_icc_profile(solid(30, 30, {0, 0, 0, 0}), profile), "clear.png");
  tools::image_edit::crop_and_resize("tagged.png", {10, 10, 200, 100}, 800, 100, folders());
  Image out = image::load(output("tagged_resized.jpg"));
  EXPECT_EQ(out.width(), 800);
  EXPECT_EQ(out.height(), 100);
  // Must stop the test here, because the next line dereferences the optional.
  ASSERT_TRUE(out.icc_profile().has_value());
  EXPECT_EQ(*out.icc_profile(), profile);
  EXPECT_NEAR(out.resolution().x_dpi, 240, 0.05);
  // Transparent areas, and those outside an image with alpha, come out white.
  tools::image_edit::crop_and_resize("clear.png", {-10, -10, 50, 50}, 25, 25, folders());
  Image white = image::load(output("clear_resized.jpg"));
  // The 50 x 50 box starts 10 pixels outside the 30 x 30 image and is halved to 25 x 25, so the
  // image covers output pixels 5 to 19. Pixel (1, 1) lies outside it and (12, 12) inside.
  expect_near_pixel(pixel(white, 1, 1), {255, 255, 255}, 2, "outside");
  expect_near_pixel(pixel(white, 12, 12), {255, 255, 255}, 2, "transparent");
}

// Runs failing requests one after another against the same folders, comparing each message and
// checking after each that outputs/ is still empty. No request before the last one may succeed, or
// its file would fail every later check.
TEST_F(ImageTools, BadRequestsFailWithTheirMessagesAndLeaveNoOutput) {
  save(gradient(50, 50), "ok.png");
  write("text.png", "not an image at all");
  std::string jpeg;
  // Written beside the input folder and not into it, since only the shortened copy is meant to be
  // an input.
  image::save_jpeg(gradient(200, 200), dir / "whole.jpg");
  jpeg = testkit::read_bytes(dir / "whole.jpg");
  // The first third still begins like a JPEG, so the file is recognised, but its picture data ends
  // early.
  write("cut.jpg", jpeg.substr(0, jpeg.size() / 3));
  // A valid PNG whose width is above what the JPEG writer accepts, so the failure belongs to the
  // output format and not to the input.
  write("wide.png", testkit::png_bytes(100000, 1, PngColour::grey, std::vector<std::uint8_t>(100000, 90)));
  write("empty.png", testkit::png_bytes(0, 0, PngColour::rgb));
  using tools::image_edit::convert_format;
  using tools::image_edit::crop_and_resize;
  using tools::image_edit::image_to_pdf;
  // The lambdas below capture this by reference, so it has to stay in scope until the loop has run
  // them.
  const auto f = folders();
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;  // the whole message, or its start when it ends in "..."
  };
  // Directions are matched exactly, so "TO_PNG" is refused where "to_png" works. Failures to find
  // the input name the full path that was looked for.
  const std::vector<Case> cases = {
      {"missing", [&] { image_to_pdf("gone.png", f); }, "Input file not found: " + input("gone.png").string()},
      {"missing convert", [&] { convert_format("gone.png", "to_png", f); },
       "Input file not found: " + input("gone.png").string()},
      {"missing crop",
       [&] {
         crop_and_resize("gone.png", {0, 0, 1, 1}, 1, 1, f);
       },
       "Input file not found: " + input("gone.png").string()},
      {"not a plain name", [&] { image_to_pdf("../ok.png", f); },
       "Input file not found: " + input("../ok.png").string()},
      {"direction", [&] { convert_format("ok.png", "to_gif", f); }, "Invalid conversion direction"},
      {"direction case", [&] { convert_format("ok.png", "TO_PNG", f); }, "Invalid conversion direction"},
      {"not an image", [&] { image_to_pdf("text.png", f); }, "Cannot open image ..."},
      // One message for a truncated file, whichever step meets its end.
      {"truncated to pdf", [&] { image_to_pdf("cut.jpg", f); }, image::kIncompleteImage},
      {"truncated to png", [&] { convert_format("cut.jpg", "to_png", f); }, image::kIncompleteImage},
      {"truncated crop",
       [&] {
         // The box needs only the top left quarter of the 200 x 200 picture, yet the truncated
         // file is still reported.
         crop_and_resize("cut.jpg", {0, 0, 100, 100}, 50, 50, f);
       },
       image::kIncompleteImage},
      {"too wide for JPEG", [&] { convert_format("wide.png", "to_jpg", f); },
       "Image is too large for JPEG: 100000 x 1 pixels (at most 65500 a side)"},
      {"no pixels", [&] { convert_format("empty.png", "to_png", f); }, "Cannot open image ..."},
      {"negative size",
       [&] {
         crop_and_resize("ok.png", {10, 10, -5, 20}, 5, 5, f);
       },
       "Crop area is empty: ..."},
      {"zero height",
       [&] {
         // The lower edge, 10.5, is cut to 10, the same as the upper edge, so no row is left
         // although the requested height is positive.
         crop_and_resize("ok.png", {10, 10, 5, 0.5}, 5, 5, f);
       },
       "Crop area is empty: ..."},
      {"zero target",
       [&] {
         crop_and_resize("ok.png", {0, 0, 10, 10}, 0, 5, f);
       },
       "Target size must be positive: ..."},
      {"huge target",
       [&] {
         // Each side fits in an int, but 100000 x 100000 is ten thousand million pixels, more than
         // a 32-bit int can count.
         crop_and_resize("ok.png", {0, 0, 10, 10}, 100000, 100000, f);
       },
       "Target size is too large"},
      {"huge box",
       [&] {
         // 1e15 is a valid double but far beyond int, so it has to be refused before any
         // conversion to a pixel coordinate.
         crop_and_resize("ok.png", {0, 0, 1e15, 10}, 10, 10, f);
       },
       "Crop width is out of range"},
  };
  for (const auto& c : cases) {
    const std::string message = failure_of(c.run);
    // A trailing "..." marks messages whose ending is not pinned down; the three dots are taken
    // off before the prefix is compared.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
    // Checked inside the loop, so a file left behind is blamed on the request that left it.
    EXPECT_EQ(testkit::ToolFolders::folder(outputs), std::vector<std::string>{}) << c.what;
  }
  // A box entirely outside the image is not an error: it is all black.
  crop_and_resize("ok.png", {500, 500, 10, 10}, 10, 10, f);
  // This request succeeds and writes a file, which is why it comes after the loop and its checks
  // for an empty folder.
  expect_near_pixel(pixel(image::load(output("ok_resized.jpg")), 5, 5), {0, 0, 0}, 2, "outside");
}

TEST_F(ImageTools, WebpConversionNamesAndTransparency) {
  // Left half clear, right half opaque green, so one file shows both what happens to transparency
  // and that opaque colour is kept.
  save_webp(image::compose_over(solid(20, 20, {0, 0, 0, 0}), solid(10, 20, {0, 128, 0}), 10, 0), "clear.webp");
  save_webp(solid(20, 20, {10, 20, 200}), "opaque.webp");
  struct Case {
    const char* file;
    const char* target;
    const char* name;
    image::Mode mode;
    std::vector<double> left;  // pixel (5, 5)
  };
  // The target is accepted with surrounding spaces and in any of these letter cases, and both
  // "jpg" and "JPEG" give the extension ".jpeg". An opaque WebP becomes an RGB PNG, without an
  // alpha band.
  const Case cases[] = {
      {"clear.webp", "jpg", "clear.jpeg", image::Mode::rgb, {255, 255, 255}},
      {"clear.webp", " JPEG ", "clear.jpeg", image::Mode::rgb, {255, 255, 255}},
      {"clear.webp", "Png", "clear.png", image::Mode::rgba, {0, 0, 0, 0}},
      {"opaque.webp", "png", "opaque.png", image::Mode::rgb, {10, 20, 200}},
      {"opaque.webp", "jpg", "opaque.jpeg", image::Mode::rgb, {10, 20, 200}},
  };
  for (const auto& c : cases) {
    const Json record = tools::webp::convert_webp(c.file, c.target, inputs, outputs);
    EXPECT_EQ(record, (Json{{"output_file", c.name}, {"status", "SUCCESS"}})) << c.target;
    Image written = image::load(output(c.name));
    EXPECT_EQ(written.mode(), c.mode) << c.target;
    expect_near_pixel(pixel(written, 5, 5), c.left, 3, std::string(c.file) + " to " + c.target);
  }
  // Reads the file written by the " JPEG " case, the last to use that name; column 15 is in the
  // green half.
  expect_near_pixel(pixel(image::load(output("clear.jpeg")), 15, 5), {0, 128, 0}, 3, "opaque half");
}

TEST_F(ImageTools, WebpConversionFailures) {
  // A valid picture, so the two cases that use it can only fail because of their target.
  save(solid(4, 4, {1, 2, 3}), "ok.webp");
  // Carries the RIFF and WEBP marks where a real file has them, so it can be taken for WebP, but
  // no picture follows.
  write("junk.webp", "RIFF....WEBPjunk");
  struct Case {
    const char* file;
    const char* target;
    std::string message;
  };
  // A missing file is reported without the "WebP conversion failed: " prefix that the other
  // failures carry.
  const std::vector<Case> cases = {
      {"ok.webp", "gif", "WebP conversion failed: Unsupported target format"},
      {"ok.webp", "", "WebP conversion failed: Unsupported target format"},
      {"junk.webp", "png", std::string("WebP conversion failed: ") + image::kIncompleteImage},
      {"gone.webp", "png", "Input file not found: " + input("gone.webp").string()},
  };
  for (const auto& c : cases) {
    const std::string message = failure_of([&] { tools::webp::convert_webp(c.file, c.target, inputs, outputs); });
    // Only the start is compared, so a message may go on with further detail.
    EXPECT_TRUE(message.starts_with(c.message)) << c.target << ": " << message;
    EXPECT_EQ(testkit::ToolFolders::folder(outputs), std::vector<std::string>{}) << c.file;
  }
}

}  // namespace
}  // namespace bexlo
