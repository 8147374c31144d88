add_ravix_test(orla/test_sign ravix_orla)
add_ravix_test(orla/test_request ravix_orla z)
add_ravix_test(orla/test_audit_log ravix_orla)
add_ravix_test(orla/test_http_message ravix_orla)
