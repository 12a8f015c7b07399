SELECT c_mktsegment, COUNT(*) AS rows_out, COUNT(o_orderkey) AS orders, SUM(o_totalprice) AS total
FROM read_parquet('@DATA@/customer.parquet')
LEFT JOIN read_parquet('@DATA@/orders.parquet') ON c_custkey = o_custkey AND o_orderstatus = 'P'
GROUP BY c_mktsegment
ORDER BY c_mktsegment
