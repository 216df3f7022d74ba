#include "shell/gtk/gtk_shell.h"
