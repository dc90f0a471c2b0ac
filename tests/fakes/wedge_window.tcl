# The window a keyboard wedge types into, for tests (run with wish on a private X display).
# It takes the keyboard focus and prints "ready" once it has it; then one line per key press:
#   key <keysym> <code points of the characters it produced, comma separated, or "-" for none>
# e.g. "key plus 43", "key Return 13", "key Shift_L -".
fconfigure stdout -buffering line -encoding utf-8
wm title . "wedge target"
text .t -width 40 -height 5
pack .t

set ready 0
proc focused {} {
  global ready
  if {!$ready} {
    set ready 1
    puts ready
  }
}
proc pressed {keysym chars} {
  set codes {}
  foreach c [split $chars {}] { lappend codes [scan $c %c] }
  if {$codes eq {}} { set codes - }
  puts "key $keysym [join $codes ,]"
}
# Key names and characters go through procedures: % in a binding script is substituted by Tk.
bind .t <FocusIn> focused
bind .t <KeyPress> {pressed %K %A}

tkwait visibility .t
focus -force .t
