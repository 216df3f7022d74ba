# Appended to the till user's ~/.profile: on the first console the session is the launcher
# alone, under cage (a Wayland kiosk compositor). When the launcher ends, cage and the login end
# with it, and getty logs the user in again.
if [ "$(tty)" = /dev/tty1 ]; then
  exec cage -- trovela
fi
