# Appended to the till user's ~/.profile: on the first console the session is an X11 session
# (startx, Debian's xinit) that runs ~/.xinitrc.
if [ "$(tty)" = /dev/tty1 ]; then
  exec startx
fi
