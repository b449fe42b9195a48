// A Qt 6 player over the raved3 control:
//   raved3-qt-player [FILE.mp3] [--convert-to OUT.wav]
// plays FILE (or one chosen with Open), pauses, stops, seeks, and converts it to WAV; with
// --convert-to it starts that conversion at once, as the Convert button would.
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
  options.addPositionalArgument("file", "The MP3 file to open.", "[FILE.mp3]");
  const QCommandLineOption convertTo("convert-to", "Converts FILE to WAV file OUT at once.", "OUT");
  options.addOption(convertTo);
  options.process(app);
  const QStringList files = options.positionalArguments();
  if (files.size() > 1 || (options.isSet(convertTo) && files.isEmpty())) options.showHelp(2);

  PlayerWindow window;
  if (!files.isEmpty()) window.setFile(files.first());
  window.show();
  if (options.isSet(convertTo))
    QTimer::singleShot(0, &window, [&] { window.convertTo(options.value(convertTo)); });
  return app.exec();
}
