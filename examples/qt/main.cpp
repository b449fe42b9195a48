// A small Qt 6 music player over the raved3 control:
//   raved3-qt-player [FILE.mp3...] [--convert-to OUT.wav]
// The files form the play queue, and the player waits for Play (Space); Open (Ctrl+O) and a
// drop onto the window add files and play them when nothing plays, else queue them. With
// --convert-to it converts the first file at once, as the Convert button would.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include "player_window.hpp"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("raved3-qt-player");

  QCommandLineParser options;
  options.setApplicationDescription("Plays and converts MP3 files with the raved3 control.");
  options.addHelpOption();
  options.addPositionalArgument("files", "The MP3 files to queue.", "[FILE.mp3...]");
  const QCommandLineOption convertTo("convert-to", "Converts the first file to WAV file OUT.",
                                     "OUT");
  options.addOption(convertTo);
  options.process(app);
  const QStringList files = options.positionalArguments();
  if (options.isSet(convertTo) && files.isEmpty()) options.showHelp(2);

  PlayerWindow window;
  window.show();
  // Once the window is up, so that a file that cannot be read is reported over it.
  window.addFiles(files, false);
  if (options.isSet(convertTo))
    QTimer::singleShot(0, &window, [&] { window.convertTo(options.value(convertTo)); });
  return app.exec();
}
