(* Loaded by tools/prove into every reading.  While provers run, Frama-C
   looks at them between sleeps of 50 ms, so that each goal's result waits
   25 ms on average before the next goal starts, and with one prover a
   reading the core sits idle for as long.  This looks every 2 ms instead.
   It changes when a finished prover is noticed, never which goals run or
   with what budget. *)
let () =
  Task.on_idle := fun progress -> while progress () do Unix.sleepf 0.002 done
