// A window that files are dragged from, as from a file manager: the GTK example test drags
// them with the pointer (xdotool) onto the player, through the display's own drag and drop.
//
//   gtk_drag_source FILE...
//
// The window, titled "drag source", is one label; a drag that starts on it carries the files
// as a file list (text/uri-list on X11).
#include <gtk/gtk.h>

namespace {

int file_count = 0;
char** file_names = nullptr;

GdkContentProvider* on_prepare(GtkDragSource*, double, double, gpointer) {
  GSList* files = nullptr;
  for (int i = file_count - 1; i >= 0; --i)
    files = g_slist_prepend(files, g_file_new_for_commandline_arg(file_names[i]));
  GdkFileList* list = gdk_file_list_new_from_list(files);
  g_slist_free_full(files, g_object_unref);
  GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
  g_boxed_free(GDK_TYPE_FILE_LIST, list);
  return provider;
}

void on_activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  GtkWidget* label = gtk_label_new("Drag the files from here");
  GtkDragSource* source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(on_prepare), nullptr);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
  gtk_window_set_child(GTK_WINDOW(window), label);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char* argv[]) {
  file_count = argc - 1;
  file_names = argv + 1;
  GtkApplication* app = gtk_application_new("example.raved3.DragSource", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
