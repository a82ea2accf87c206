// board_sim --out DIR [--seed N] [...]: writes DIR/cam_1.mp4 .. cam_3.mp4 and DIR/truth.json.
#include "board_sim.h"

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Prints the help text to stdout. `main` calls it for --help and after a failed parse or a missing
// --out, where the error line itself goes to stderr. The default values quoted here are plain text
// copied from the initialisers in `SceneConfig` and `SequenceOptions`, so a change to one of those
// has to be repeated here.
void usage() {
  std::cout << "Användning: board_sim --out KATALOG [flaggor]\n"
               "  --out KATALOG        skriv cam_1.mp4, cam_2.mp4, cam_3.mp4 och truth.json hit\n"
               "  --seed N             slumpfrö för scenen (standard 1)\n"
               "  --rounds N           omgångar med tre pilar (standard 2)\n"
               "  --turns N            samma som --rounds: turer med tre pilar och utdragning\n"
               "  --shake X            skakning vid träff (standard 1, 0 = stel rigg)\n"
               "  --empty-start S      sekunder tom tavla före första kastet (standard 4)\n"
               "  --jitter X           skala på kamerornas slumpade placering (standard 1, 0 = nominell rigg)\n"
               "  --rotation GRADER    tavlans vridning på fästet, medurs (standard 0)\n"
               "  --lighting X         ljusnivå (standard 1)\n"
               "  --gradient X         ljusets fall över tavlan (standard 0.18)\n"
               "  --noise X            sensorbrus i gråtoner (standard 1.6)\n"
               "  --fourcc KOD         videokodek för OpenCV (standard mp4v)\n"
               "  --variety N          hel varierad scen ur fröet N (tavla, skåp och lampor, exponering, kameror,\n"
               "                       pilar, skakning, ljusdrift, skuggor, H.264); flaggorna nedan och ovan\n"
               "                       ändrar den dragna scenen\n"
               "  --drift X            långsam drift av ljusnivån, relativ amplitud (standard 0)\n"
               "  --colour-drift X     långsam drift av vitbalansen, relativ amplitud (standard 0)\n"
               "  --flicker X          lampans flimmer, relativ amplitud, t.ex. 0.015 (standard 0)\n"
               "  --auto-exposure      kamerorna rättar exponeringen i steg (standard av)\n"
               "  --person-shadows N   skuggor av förbipasserande över tavlan (standard 0)\n"
               "  --codec KOD          mpeg4 (standard) eller h264 (ffmpeg, som webbkameror)\n"
               "  --bitrate KBPS       bithastighet för h264 (standard 2500)\n"
               "  --sensor BxH         kamerornas bildstorlek, t.ex. 640x480 (standard 1280x720)\n"
               "  --stills             skriv bara stillbilder: empty_N.png och darts_N.png per kamera\n"
               "  --help               visa denna text\n";
}

}  // namespace

// Works in phases: read the flags, draw the varied scene if one is asked for, apply the remaining
// flags on top, check the result, then write either stills or videos. Returns 0 on success and
// after --help, 1 on the errors reported here.
int main(int argc, char** argv) {
  board_sim::SceneConfig cfg;
  board_sim::SequenceOptions opt;
  std::string out;
  bool stills = false;
  // Negative means no draw, so `cfg` and `opt` keep their defaults until the overrides run.
  long long variety = -1;
  // Flags are applied after a --variety draw, so that they change the drawn scene.
  std::vector<std::function<void()>> overrides;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Takes the argument after the current flag and moves `i` onto it, so the loop's own ++i
      // then steps past it. Whatever follows is taken as the value, even with a leading dash,
      // which is how "--rotation -5" gets through.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("värde saknas för " + a);
        return argv[++i];
      };
      // Only the assignment is postponed. The number is parsed in the lambda's init capture while
      // the loop runs, so a malformed value still throws inside the try block and ends in the
      // error message below.
      auto later = [&](auto apply) { overrides.push_back(apply); };
      if (a == "--out") out = value();
      else if (a == "--variety") variety = std::stoll(value());
      else if (a == "--seed") later([&cfg, v = std::stoull(value())] { cfg.seed = v; });
      else if (a == "--rounds" || a == "--turns") later([&opt, v = std::stoi(value())] { opt.rounds = v; });
      else if (a == "--shake") later([&opt, v = std::stod(value())] { opt.shakeScale = v; });
      else if (a == "--empty-start") later([&opt, v = std::stod(value())] { opt.emptyStart = v; });
      else if (a == "--jitter") later([&cfg, v = std::stod(value())] { cfg.cameraJitter = v; });
      else if (a == "--rotation") later([&cfg, v = std::stod(value())] { cfg.boardRotationDeg = v; });
      else if (a == "--lighting") later([&cfg, v = std::stod(value())] { cfg.lighting = v; });
      else if (a == "--gradient") later([&cfg, v = std::stod(value())] { cfg.lightingGradient = v; });
      else if (a == "--noise") later([&cfg, v = std::stod(value())] { cfg.noiseSigma = v; });
      else if (a == "--fourcc") later([&opt, v = value()] { opt.fourcc = v; });
      else if (a == "--drift") later([&opt, v = std::stod(value())] { opt.lightDrift = v; });
      else if (a == "--colour-drift") later([&opt, v = std::stod(value())] { opt.colourDrift = v; });
      else if (a == "--flicker") later([&opt, v = std::stod(value())] { opt.flicker = v; });
      else if (a == "--auto-exposure") later([&opt] { opt.autoExposure = true; });
      else if (a == "--person-shadows") later([&opt, v = std::stoi(value())] { opt.personShadows = v; });
      else if (a == "--codec") later([&opt, v = value()] { opt.codec = v; });
      else if (a == "--bitrate") later([&opt, v = std::stoi(value())] { opt.bitrateKbps = v; });
      else if (a == "--sensor") {
        int w = 0, h = 0;
        const std::string v = value();
        // Both numbers must be read and lie within 64 to 4096 inclusive: "640x480" gives 2
        // conversions and passes, "640" gives 1 and is refused.
        if (std::sscanf(v.c_str(), "%dx%d", &w, &h) != 2 || w < 64 || h < 64 || w > 4096 || h > 4096)
          throw std::runtime_error("--sensor vill ha BREDDxHÖJD, t.ex. 640x480");
        // `w` and `h` are captured by copy because they are gone by the time the override runs;
        // `cfg` outlives the list and can be held by reference.
        later([&cfg, w, h] {
          cfg.width = w;
          cfg.height = h;
        });
      } else if (a == "--stills") stills = true;
      else if (a == "--help" || a == "-h") {
        usage();
        return 0;
      } else {
        throw std::runtime_error("okänd flagga " + a);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "Fel: " << e.what() << "\n";
    usage();
    return 1;
  }
  // Must come before the overrides, since the draw overwrites every field it varies. With "--seed
  // 3 --variety 7" the scene is drawn from 7 and `cfg.seed` becomes 3 afterwards, whichever flag
  // is written first.
  if (variety >= 0) board_sim::makeVariedScene(static_cast<uint64_t>(variety), cfg, opt);
  // Runs in command-line order, so the last of several flags for one field wins: "--rounds 2
  // --turns 5" gives 5 rounds.
  for (const auto& apply : overrides) apply();
  if (out.empty()) {
    std::cerr << "Fel: --out saknas\n";
    usage();
    return 1;
  }
  // Checked on the final value, after draw and overrides; zero is accepted.
  if (opt.rounds < 0) {
    std::cerr << "Fel: --rounds får inte vara negativt\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  if (stills) {
    // Quick look without video: the empty board and three darts, plus a hand frame.
    std::filesystem::create_directories(out);
    // One renderer serves all the pictures, so each camera's board is built once, at its empty
    // picture, and reused for the other two.
    board_sim::Renderer r(cfg);
    std::vector<board_sim::Dart> darts(3);
    // By `scoreAt` with the default geometry the three tips are T20, S5 and S1. For this one the
    // radius is about 103.1, inside the treble band of 99 to 107, and the angle about 2.2 degrees,
    // giving sector index 0.
    darts[0].tip = {4, 103};
    darts[1].tip = {-20, 120};
    darts[1].tiltDirDeg = 60;
    darts[2].tip = {30, 60};
    darts[2].tiltDirDeg = 120;
    darts[2].tiltDeg = 16;
    // A varied scene shows its first player's darts.
    if (!opt.dartSets.empty())
      for (auto& d : darts) d.design = opt.dartSets.front();
    board_sim::Hand hand;
    hand.present = true;
    // The palm is 110 mm in front of the face, as z points towards the thrower.
    hand.palm = {40, -10, 110};
    for (int c = 0; c < 3; ++c) {
      // Files are numbered from 1 while the renderer counts cameras from 0.
      const std::string n = std::to_string(c + 1);
      cv::imwrite(out + "/empty_" + n + ".png", r.render(c, {}, {}, cfg.seed));
      cv::imwrite(out + "/darts_" + n + ".png", r.render(c, darts, {}, cfg.seed));
      cv::imwrite(out + "/hand_" + n + ".png", r.render(c, darts, hand, cfg.seed));
    }
    std::cout << "Skrev stillbilder i " << out << " på " << seconds() << " s\n";
    return 0;
  }
  std::string error;
  // On failure `error` holds the message; the usage text is left out because the flags themselves
  // were accepted.
  if (!board_sim::writeSequence(cfg, opt, out, error)) {
    std::cerr << "Fel: " << error << "\n";
    return 1;
  }
  std::cout << "Skrev " << out << "/cam_1.mp4, cam_2.mp4, cam_3.mp4 och truth.json på " << seconds() << " s\n";
  return 0;
}
