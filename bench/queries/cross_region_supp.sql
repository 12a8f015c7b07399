SELECT r_name, COUNT(*) AS pairs, SUM(s_acctbal) AS balance
FROM read_parquet('@DATA@/region.parquet') CROSS JOIN read_parquet('@DATA@/supplier.parquet')
WHERE s_acctbal > 9000
GROUP BY r_name
ORDER BY r_name
