(* Loaded by tools/prove into every reading: writes to the file named by
   PROVE_CLAUSES every clause of every function contract the unit declares
   (its requires, terminates, assigns and ensures, and each contract's
   behaviour), one "function, file, name" per line, by the names Frama-C's
   report gives them.  tools/prove pins the unit's list. *)
let () =
  Db.Main.extend (fun () ->
      match Sys.getenv_opt "PROVE_CLAUSES" with
      | None -> ()
      | Some file ->
          let oc = open_out file in
          Globals.Functions.iter (fun kf ->
              let pos = fst (Kernel_function.get_location kf) in
              let path = Filepath.Normalized.to_pretty_string pos.Filepath.pos_path in
              let contract = Annotations.funspec ~populate:false kf in
              List.iter
                (fun ip ->
                  Printf.fprintf oc "%s\t%s\t%s\n" (Kernel_function.get_name kf) path
                    (Property.Names.get_prop_name_id ip))
                (Property.ip_of_spec kf Cil_types.Kglobal ~active:[] contract));
          close_out oc)
