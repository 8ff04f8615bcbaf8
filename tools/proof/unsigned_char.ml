(* Loaded by tools/prove into the unsigned readings.  Frama-C's built-in
   machine descriptions all read char as signed; this replaces its x86_64
   one, in this run only, by the same with char unsigned, as on arm64 and
   s390x, whose int, long and pointer widths are x86-64's too.  (Under a name
   of its own, Frama-C would warn that its libc knows no macro for it.) *)
let () =
  File.new_machdep "x86_64"
    { Machdeps.x86_64 with Cil_types.char_is_unsigned = true }
