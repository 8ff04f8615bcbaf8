(* Loaded by tools/prove into every reading.  When Frama-C's run ends,
   writes "properties" into the directory named by PROVE_OUT: every
   property Frama-C knows, one tab-separated line each, with its name as
   WP's goals and Report's classification name it, its file, its first and
   last line, and its consolidated status, one word of those below.  The
   proof's page puts each on its line; the verdict does not read
   it. *)
let word = function
  | Property_status.Consolidation.Never_tried -> "never_tried"
  | Considered_valid -> "considered_valid"
  | Valid _ -> "valid"
  | Valid_under_hyp _ -> "valid_under_hypotheses"
  | Unknown _ -> "unknown"
  | Invalid _ -> "invalid"
  | Invalid_under_hyp _ -> "invalid_under_hypotheses"
  | Valid_but_dead _ | Invalid_but_dead _ | Unknown_but_dead _ -> "dead"
  | Inconsistent _ -> "inconsistent"

let () =
  Cmdline.at_normal_exit (fun () ->
      match Sys.getenv_opt "PROVE_OUT" with
      | None -> ()
      | Some dir ->
          let out = open_out (Filename.concat dir "properties") in
          Property_status.iter (fun ip ->
              let first, last = Property.location ip in
              Printf.fprintf out "%s\t%s\t%d\t%d\t%s\n" (Property.Names.get_prop_name_id ip)
                (Filepath.Normalized.to_pretty_string first.Filepath.pos_path)
                first.Filepath.pos_lnum last.Filepath.pos_lnum
                (word (Property_status.Consolidation.get ip)));
          close_out out)
