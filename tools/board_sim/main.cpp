// board_sim --out DIR [--seed N] [...]: writes DIR/cam_1.mp4 .. cam_3.mp4 and DIR/truth.json.
#include "board_sim.h"

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

void usage() {
  std::cout << "Användning: board_sim --out KATALOG [flaggor]\n"
               "  --out KATALOG        skriv cam_1.mp4, cam_2.mp4, cam_3.mp4 och truth.json hit\n"
               "  --seed N             slumpfrö för scenen (standard 1)\n"
               "  --rounds N           omgångar med tre pilar (standard 2)\n"
               "  --jitter X           skala på kamerornas slumpade placering (standard 1, 0 = nominell rigg)\n"
               "  --rotation GRADER    tavlans vridning på fästet, medurs (standard 0)\n"
               "  --lighting X         ljusnivå (standard 1)\n"
               "  --gradient X         ljusets fall över tavlan (standard 0.18)\n"
               "  --noise X            sensorbrus i gråtoner (standard 1.6)\n"
               "  --fourcc KOD         videokodek för OpenCV (standard mp4v)\n"
               "  --stills             skriv bara stillbilder: empty_N.png och darts_N.png per kamera\n"
               "  --help               visa denna text\n";
}

}  // namespace

int main(int argc, char** argv) {
  board_sim::SceneConfig cfg;
  board_sim::SequenceOptions opt;
  std::string out;
  bool stills = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("värde saknas för " + a);
        return argv[++i];
      };
      if (a == "--out") out = value();
      else if (a == "--seed") cfg.seed = std::stoull(value());
      else if (a == "--rounds") opt.rounds = std::stoi(value());
      else if (a == "--jitter") cfg.cameraJitter = std::stod(value());
      else if (a == "--rotation") cfg.boardRotationDeg = std::stod(value());
      else if (a == "--lighting") cfg.lighting = std::stod(value());
      else if (a == "--gradient") cfg.lightingGradient = std::stod(value());
      else if (a == "--noise") cfg.noiseSigma = std::stod(value());
      else if (a == "--fourcc") opt.fourcc = value();
      else if (a == "--stills") stills = true;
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
  if (out.empty()) {
    std::cerr << "Fel: --out saknas\n";
    usage();
    return 1;
  }
  if (opt.rounds < 1) {
    std::cerr << "Fel: --rounds måste vara minst 1\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  if (stills) {
    // Quick look without video: the empty board and three darts, plus a hand frame.
    std::filesystem::create_directories(out);
    board_sim::Renderer r(cfg);
    std::vector<board_sim::Dart> darts(3);
    darts[0].tip = {4, 103};
    darts[1].tip = {-20, 120};
    darts[1].tiltDirDeg = 60;
    darts[2].tip = {30, 60};
    darts[2].tiltDirDeg = 120;
    darts[2].tiltDeg = 16;
    board_sim::Hand hand;
    hand.present = true;
    hand.palm = {40, -10, 110};
    for (int c = 0; c < 3; ++c) {
      const std::string n = std::to_string(c + 1);
      cv::imwrite(out + "/empty_" + n + ".png", r.render(c, {}, {}, cfg.seed));
      cv::imwrite(out + "/darts_" + n + ".png", r.render(c, darts, {}, cfg.seed));
      cv::imwrite(out + "/hand_" + n + ".png", r.render(c, darts, hand, cfg.seed));
    }
    std::cout << "Skrev stillbilder i " << out << " på " << seconds() << " s\n";
    return 0;
  }
  std::string error;
  if (!board_sim::writeSequence(cfg, opt, out, error)) {
    std::cerr << "Fel: " << error << "\n";
    return 1;
  }
  std::cout << "Skrev " << out << "/cam_1.mp4, cam_2.mp4, cam_3.mp4 och truth.json på " << seconds() << " s\n";
  return 0;
}
