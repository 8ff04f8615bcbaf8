(* Loaded by tools/prove into every reading.  Writes, from Frama-C's own
   typed reading of the unit, into the directory named by PROVE_OUT:
   - "clauses": every clause of every function contract the unit declares
     (its requires, terminates, assigns and ensures, and each contract's
     behaviour), one "function, file, name" per line, by the names
     Frama-C's report gives them;
   - "contract": the meaning of the unit's whole trusted statement, as
     Frama-C prints it: every function contract whole, every global
     annotation (logic functions, predicates, lemmas, axiomatic blocks and
     their axioms) and every ghost declaration, each an entry that starts
     with a line "--- " and its kind and name;
   - "axioms": every property of those annotations that Frama-C considers
     valid without proof, with that status: the axioms, which the proof
     assumes.
   tools/prove compares them with its pins. *)
open Cil_types

let in_unit (pos, _) =
  let path = Filepath.Normalized.to_pretty_string pos.Filepath.pos_path in
  not (String.length path >= 12 && String.sub path 0 12 = "FRAMAC_SHARE")

let name_of = function
  | Dfun_or_pred (li, _) ->
      (if li.l_type = None then "predicate " else "logic ") ^ li.l_var_info.lv_name
  | Daxiomatic (name, _, _, _) -> "axiomatic " ^ name
  | Dlemma (name, _, _, { tp_kind = Admit }, _, _) -> "axiom " ^ name
  | Dlemma (name, _, _, { tp_kind = Check }, _, _) -> "check lemma " ^ name
  | Dlemma (name, _, _, _, _, _) -> "lemma " ^ name
  | Dtype (ti, _) -> "type " ^ ti.lt_name
  | Dinvariant (li, _) -> "invariant " ^ li.l_var_info.lv_name
  | Dtype_annot (li, _) -> "type invariant " ^ li.l_var_info.lv_name
  | Dmodel_annot (mi, _) -> "model " ^ mi.mi_name
  | Dvolatile _ -> "volatile"
  | Dextended (e, _, _) -> "extension " ^ e.ext_name

let () =
  Db.Main.extend (fun () ->
      match Sys.getenv_opt "PROVE_OUT" with
      | None -> ()
      | Some dir ->
          let clauses = open_out (Filename.concat dir "clauses") in
          Globals.Functions.iter (fun kf ->
              let pos = fst (Kernel_function.get_location kf) in
              let path = Filepath.Normalized.to_pretty_string pos.Filepath.pos_path in
              let contract = Annotations.funspec ~populate:false kf in
              List.iter
                (fun ip ->
                  Printf.fprintf clauses "%s\t%s\t%s\n" (Kernel_function.get_name kf) path
                    (Property.Names.get_prop_name_id ip))
                (Property.ip_of_spec kf Kglobal ~active:[] contract));
          close_out clauses;
          let contract = open_out (Filename.concat dir "contract") in
          let axioms = open_out (Filename.concat dir "axioms") in
          let fmt = Format.formatter_of_out_channel contract in
          Format.pp_set_margin fmt 100;
          let seen = Hashtbl.create 7 in
          let entry name pp x = Format.fprintf fmt "--- %s@.%a@." name pp x in
          let annotation ga =
            entry (name_of ga) Printer.pp_global_annotation ga;
            List.iter
              (fun ip ->
                match Property_status.Feedback.get ip with
                | Property_status.Feedback.Considered_valid ->
                    let text = Format.asprintf "%a" Property.pretty ip in
                    let words = String.split_on_char ' ' (String.map (function '\n' | '\t' -> ' ' | c -> c) text) in
                    Printf.fprintf axioms "(global)\taxiom\t%s\n"
                      (String.concat " " (List.filter (( <> ) "") words))
                | _ -> ())
              (Property.ip_of_global_annotation ga)
          in
          List.iter
            (function
              | GAnnot (ga, loc) when in_unit loc -> annotation ga
              | (GVar (vi, _, loc) | GVarDecl (vi, loc)) as g when vi.vghost && in_unit loc ->
                  entry ("ghost " ^ vi.vname) Printer.pp_global g
              | (GFunDecl (_, vi, loc) | GFun ({ svar = vi }, loc))
                when in_unit loc && not (Hashtbl.mem seen vi.vname) ->
                  Hashtbl.add seen vi.vname ();
                  let kf = Globals.Functions.get vi in
                  entry ("contract of " ^ vi.vname) Printer.pp_funspec
                    (Annotations.funspec ~populate:false kf)
              | _ -> ())
            (Ast.get ()).globals;
          close_out contract;
          close_out axioms)
